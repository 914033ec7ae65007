// The tests' oracles in tests/oracles/, from which the scripts, the benchmark and the guests take
// the program's rules, held against the built program on every listing and report that the tests
// keep: a rule changed in the code alone, or in an oracle alone, fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "named_rows.h"

namespace {

const std::string kOracles = ORACLE_DIR;
const std::string kListing = "disk:\n  /dev/sda             Samsung SSD 870 EVO 1TB\n";
const std::string kReport = "Device Model:     Samsung SSD 870 EVO 1TB\n";

// What a command line prints on standard output, run by /bin/sh as the scripts run the oracles.
std::string outputOf(const std::string& commandLine) {
  std::string output;
  if (FILE* pipe = popen(commandLine.c_str(), "r")) {
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, got);
    }
    pclose(pipe);
  }
  return output;
}

std::string oracle(const std::string& name) { return "LC_ALL=C awk -f '" + kOracles + "/" + name + "'"; }

// The arguments that the oracles give smartctl for a listing, as the fake records them, "[-a]...":
// the scripts' way, the device oracle's name through the arguments oracle into the shell's words.
std::string oracleArgumentsFor(const std::string& listingFile) {
  return outputOf("words=$(" + oracle("device-name.awk") + " '" + listingFile + "' | " +
                  oracle("lookup-arguments.awk") +
                  ") && eval \"set -- $words\" && for a; do printf '[%s]' \"$a\"; done");
}

struct FileCase {
  std::string name;
  std::string bytes;
};

// The files of a folder, each a row named after the file, or one row that fails when the folder
// holds none.
std::vector<FileCase> filesOf(const std::string& folder, const std::string& suffix = "",
                              const std::string& head = "") {
  std::vector<FileCase> cases;
  for (const std::string& name : fileNamesIn(folder, suffix)) {
    cases.push_back(FileCase{rowNameOf(name), head + readFile(folder + "/" + name + suffix)});
  }
  if (cases.empty()) {
    cases.push_back(FileCase{"NoFileFound", "no file in " + folder});
  }
  return cases;
}

// Every report: the program writes the model that the model oracle reads from it.
class OracleReport : public testing::TestWithParam<FileCase> {};

TEST_P(OracleReport, ProgramWritesTheModelThatTheOracleReads) {
  FakeTools tools;
  tools.printListing(kListing);
  tools.printReport(GetParam().bytes);
  writeFile(tools.folder() + "/oracle-input", GetParam().bytes);
  const std::string model = outputOf(oracle("model-line.awk") + " '" + tools.folder() + "/oracle-input'");
  ASSERT_FALSE(model.empty()) << "the model oracle printed nothing";
  expectRun(tools.runProgram(), "Hello World!\nModel: " + model);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OracleReport,
                         testing::ValuesIn(filesOf(FIXTURE_DIR "/smartctl", ".report")), nameRow<FileCase>);
INSTANTIATE_TEST_SUITE_P(FuzzSeeds, OracleReport, testing::ValuesIn(filesOf(FUZZ_CORPUS_DIR "/model_line")),
                         nameRow<FileCase>);

// Every listing: the program starts smartctl with the arguments that the oracles give for it.
class OracleListing : public testing::TestWithParam<FileCase> {};

TEST_P(OracleListing, LookupGetsTheArgumentsThatTheOraclesGive) {
  FakeTools tools;
  tools.printListing(GetParam().bytes);
  tools.printReport(kReport);
  writeFile(tools.folder() + "/oracle-input", GetParam().bytes);
  const std::string arguments = oracleArgumentsFor(tools.folder() + "/oracle-input");
  ASSERT_FALSE(arguments.empty()) << "the oracles gave no argument";
  expectRun(tools.runProgram(), reportLine("Samsung SSD 870 EVO 1TB"));
  EXPECT_EQ(tools.lookupArguments(), arguments);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OracleListing,
                         testing::ValuesIn(filesOf(FIXTURE_DIR "/hwinfo", ".listing")), nameRow<FileCase>);
// The seeds are listing lines: each stands after a heading, as the first disk.
INSTANTIATE_TEST_SUITE_P(FuzzSeeds, OracleListing,
                         testing::ValuesIn(filesOf(FUZZ_CORPUS_DIR "/device_name", "", "disk:\n")),
                         nameRow<FileCase>);
// Where the eight characters end: a blank or a carriage return at the seventh or the eighth.
INSTANTIATE_TEST_SUITE_P(Listings, OracleListing,
                         testing::Values(FileCase{"Empty", ""}, FileCase{"HeadingAlone", "disk:\n"},
                                         FileCase{"ThisTestsOwnListing", kListing},
                                         FileCase{"BlankAsTheSeventhCharacter", "disk:\n  /dev/s x\n"},
                                         FileCase{"CarriageReturnAsTheEighthCharacter",
                                                  "disk:\r\n  /dev/sd\r\n"},
                                         FileCase{"TabAfterTheNinthCharacter", "disk:\n  /dev/sdab\tx\n"}),
                         nameRow<FileCase>);

// The guest's busybox shell cannot read the oracle, so its copy of the lookup's options is held
// against it here.
TEST(OracleCopies, GuestAsksSmartctlWithTheLookupsOptions) {
  const std::string options = outputOf("words=$(" + oracle("lookup-arguments.awk") +
                                       " </dev/null) && eval \"set -- $words\" && echo \"$*\"");
  ASSERT_FALSE(options.empty()) << "the arguments oracle gave no option";
  const std::string command = "run \"smartctl " + options.substr(0, options.size() - 1) + " $first\"";
  EXPECT_NE(readFile(GUEST_INIT).find(command), std::string::npos) << GUEST_INIT " must run " << command;
}

}  // namespace
