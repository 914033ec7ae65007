// The built program as a user runs it, with fake `hwinfo` and `smartctl` first on PATH.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_tools.h"

using namespace std::string_literals;

namespace {

const std::string kListingHead = "disk:\n";
const std::string kSda = "  /dev/sda             Samsung SSD 870 EVO 1TB\n";
const std::string kReport =
    "smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0-18-amd64] (local build)\n"
    "Copyright (C) 2002-22, Bruce Allen, Christian Franke, www.smartmontools.org\n"
    "\n"
    "=== START OF INFORMATION SECTION ===\n"
    "Model Family:     Samsung based SSDs\n"
    "Device Model:     Samsung SSD 870 EVO 1TB\n"
    "Serial Number:    S6PUNX0R123456A\n";

struct RunCase {
  std::string name;
  std::string listing;
  std::string report;
  std::string expectedOut;
  std::string expectedArguments;
};

// Names the case in test output instead of a dump of its bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ProgramRunCase : public testing::TestWithParam<RunCase> {};

TEST_P(ProgramRunCase, ReportsTheFirstDisksModel) {
  const RunCase& c = GetParam();
  FakeTools tools;
  tools.printListing(c.listing);
  tools.printReport(c.report);
  const ProgramRun run = tools.runProgram();
  EXPECT_EQ(run.out, c.expectedOut);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(tools.lookupArguments(), c.expectedArguments);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ProgramRunCase,
    testing::Values(
        RunCase{"OneDisk", kListingHead + kSda, kReport, reportLine("Samsung SSD 870 EVO 1TB"),
                "[-a][/dev/sda]"},
        RunCase{"HeadingOnlyRunsTheLookupWithoutADevice", kListingHead, kReport,
                reportLine("Samsung SSD 870 EVO 1TB"), "[-a]"},
        RunCase{"EmptyListing", "", kReport, reportLine("Samsung SSD 870 EVO 1TB"), "[-a]"},
        RunCase{"FirstLineIsAlwaysSkipped", kSda + "  /dev/sdb  Other\n", kReport,
                reportLine("Samsung SSD 870 EVO 1TB"), "[-a][/dev/sdb]"},
        RunCase{"OnlyTheFirstOfSeveralDisks", kListingHead + kSda + "  /dev/sdb  B\n  /dev/sdc  C\n", kReport,
                reportLine("Samsung SSD 870 EVO 1TB"), "[-a][/dev/sda]"},
        RunCase{
            "MoreDisksThanTheTableHolds",
            kListingHead + kSda + "  /dev/sdb\n  /dev/sdc\n  /dev/sdd\n  /dev/sde\n  /dev/sdf\n  /dev/sdg\n",
            kReport, reportLine("Samsung SSD 870 EVO 1TB"), "[-a][/dev/sda]"},
        RunCase{"LongDevicePathIsCutToEightCharacters",
                kListingHead + "  /dev/nvme0n1         Samsung SSD 970\n", "", reportLine("error"),
                "[-a][/dev/nvm]"},
        RunCase{"ShortLineLosesItsLineFeedBeforeTheLookup", kListingHead + "  /dev/sd\n", kReport,
                reportLine("Samsung SSD 870 EVO 1TB"), "[-a][/dev/sd]"},
        RunCase{"TwoCharacterLineGivesAnEmptyName", kListingHead + "  \n" + kSda, kReport,
                reportLine("Samsung SSD 870 EVO 1TB"), "[-a]"},
        RunCase{"BareLineFeedGivesAnEmptyName", kListingHead + "\n" + kSda, kReport,
                reportLine("Samsung SSD 870 EVO 1TB"), "[-a]"},
        RunCase{"BlanksAroundTheNameAreTrimmed", kListingHead + "  \t/dev/x  \n", kReport,
                reportLine("Samsung SSD 870 EVO 1TB"), "[-a][/dev/x]"},
        RunCase{"NameIsOneArgumentThatNoShellSees", kListingHead + "  $(id);'x\n", kReport,
                reportLine("Samsung SSD 870 EVO 1TB"), "[-a][$(id);'x]"},
        RunCase{"NameWithALeadingDash", kListingHead + "  -d ata\n", kReport,
                reportLine("Samsung SSD 870 EVO 1TB"), "[-a][-d ata]"},
        RunCase{"NoModelLine", kListingHead + kSda, "smartctl 7.3\n/dev/sda: Unable to detect device type\n",
                reportLine("error"), "[-a][/dev/sda]"},
        RunCase{"EmptyReport", kListingHead + kSda, "", reportLine("error"), "[-a][/dev/sda]"},
        RunCase{"FirstOfTwoModelLinesDecides", kListingHead + kSda,
                "Device Model: First\nDevice Model: Second\n", reportLine("First"), "[-a][/dev/sda]"},
        RunCase{"LabelInOtherCaseIsNotAModelLine", kListingHead + kSda,
                "device model: Small\nDevice Model: Big\n", reportLine("Big"), "[-a][/dev/sda]"},
        RunCase{"ModelOnTheLastLineWithoutLineFeed", kListingHead + kSda, "x\nDevice Model:     Last",
                reportLine("Last"), "[-a][/dev/sda]"},
        RunCase{"LabelAloneOnTheLastLine", kListingHead + kSda, "Device Model:   ", reportLine(""),
                "[-a][/dev/sda]"},
        RunCase{"NulByteCutsTheModelLine", kListingHead + kSda, "Device Model: A\0B\nDevice Model: C\n"s,
                reportLine("A"), "[-a][/dev/sda]"}),
    [](const testing::TestParamInfo<RunCase>& param) { return param.param.name; });

// Bytes that are not text: NUL, bytes that are not UTF-8, CRLF, a listing without a final LF.
const std::string kSamsung = "Samsung SSD 870 EVO 1TB";

INSTANTIATE_TEST_SUITE_P(
    OddBytes, ProgramRunCase,
    testing::Values(RunCase{"NulCutsTheDeviceName", "disk:\n  /dev/s\0da\n"s, kReport, reportLine(kSamsung),
                            "[-a][/dev/s]"},
                    RunCase{"NulInTheHeadingKeepsItOneLine", "di\0sk:\n  /dev/sdb\n"s, kReport,
                            reportLine(kSamsung), "[-a][/dev/sdb]"},
                    RunCase{"LineOfNulBytesGivesAnEmptyName", "disk:\n\0\0\0\n  /dev/sdb\n"s, kReport,
                            reportLine(kSamsung), "[-a]"},
                    RunCase{"NonUtf8DeviceNameReachesTheLookupUnchanged", "disk:\n  /dev/\xff\xc3(\n",
                            kReport, reportLine(kSamsung), "[-a][/dev/\xff\xc3(]"},
                    RunCase{"CrlfListing", "disk:\r\n  /dev/sda\r\n", kReport, reportLine(kSamsung),
                            "[-a][/dev/sda]"},
                    // Only spaces, tabs and line feeds are trimmed: a carriage return is part of the name.
                    RunCase{"CrlfShortNameKeepsItsCarriageReturn", "disk:\r\n  /dev/sd\r\n", kReport,
                            reportLine(kSamsung), "[-a][/dev/sd\r]"},
                    RunCase{"ListingWithoutFinalLineFeed", "disk:\n  /dev/sdb", kReport, reportLine(kSamsung),
                            "[-a][/dev/sdb]"},
                    RunCase{"NulBeforeTheLabelHidesIt", kListingHead + kSda,
                            "\0Device Model: A\nDevice Model: B\n"s, reportLine("B"), "[-a][/dev/sda]"},
                    RunCase{"NonUtf8ModelWithCrlf", kListingHead + kSda, "Device Model:  \xff\xfe\x80 X\r\n",
                            reportLine("\xff\xfe\x80 X\r"), "[-a][/dev/sda]"}),
    [](const testing::TestParamInfo<RunCase>& param) { return param.param.name; });

// Every real report excerpt in the fixtures, each with the model it must give.
TEST(ProgramOnRealReports, ReportsTheModelByteForByte) {
  const std::string folder = FIXTURE_DIR "/smartctl";
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".report") == 0) {
      names.push_back(name.substr(0, name.size() - 7));
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());

  FakeTools tools;
  tools.printListing(kListingHead + kSda);
  for (const std::string& name : names) {
    tools.printReport(readFile(folder + "/" + name + ".report"));
    const ProgramRun run = tools.runProgram();
    EXPECT_EQ(run.out, reportLine(readFile(folder + "/" + name + ".model"))) << name;
    EXPECT_EQ(run.exitStatus, 0) << name;
  }
}

TEST(Program, IgnoresItsArguments) {
  FakeTools tools;
  tools.printListing(kListingHead + kSda);
  tools.printReport(kReport);
  const ProgramRun run = tools.runProgram("", {"--help", "/dev/sdb"});
  EXPECT_EQ(run.out, reportLine("Samsung SSD 870 EVO 1TB"));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(tools.lookupArguments(), "[-a][/dev/sda]");
}

TEST(Program, MissingListingToolStillRunsTheLookupWithoutADevice) {
  FakeTools tools;
  tools.printReport(kReport);
  const ProgramRun run = tools.runProgram();
  EXPECT_EQ(run.out, reportLine("Samsung SSD 870 EVO 1TB"));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.err.find("hwinfo"), std::string::npos) << "the shell's complaint reaches stderr";
  EXPECT_EQ(tools.lookupArguments(), "[-a]");
}

TEST(Program, LookupToolThatCannotBeRunReportsError) {
  struct Case {
    std::string name;
    std::string contents;  // the file's bytes; none for a missing tool
    mode_t mode;
  };
  for (const Case& c :
       {Case{"missing", "", 0}, Case{"not executable", "#!/bin/sh\necho 'Device Model: X'\n", 0644},
        Case{"no such interpreter", "#!/no/such/interpreter\necho 'Device Model: X'\n", 0755}}) {
    FakeTools tools;
    tools.printListing(kListingHead + kSda);
    if (!c.contents.empty()) {
      const std::string path = tools.folder() + "/smartctl";
      writeFile(path, c.contents);
      chmod(path.c_str(), c.mode);
    }
    const ProgramRun run = tools.runProgram();
    EXPECT_EQ(run.out, reportLine("error")) << c.name;
    EXPECT_EQ(run.exitStatus, 0) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

TEST(Program, ListingThatCannotBeStartedEndsWithTheGreetingAlone) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's start-up loops for ever when the one descriptor it may open is below 3.
  GTEST_SKIP() << "the sanitizer runtime cannot start with a single descriptor free";
#endif
  // With standard input closed and three descriptors allowed, no pipe can be made.
  FakeTools tools;
  tools.printListing(kListingHead + kSda);
  tools.printReport(kReport);
  const ProgramRun run = tools.runProgram("exec 0<&-; ulimit -n 3");
  EXPECT_EQ(run.out, "Hello World!\n");
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "");
}

TEST(Program, ReportThatStandardOutputDidNotTakeIsAFailure) {
  FakeTools tools;
  tools.printListing(kListingHead + kSda);
  tools.printReport(kReport);
  for (const std::string& redirection : {"exec >/dev/full"s, "exec >&-"s}) {
    const ProgramRun run = tools.runProgram(redirection);
    EXPECT_EQ(run.exitStatus, 1) << redirection;
    EXPECT_EQ(run.err, "") << redirection;
  }
}

}  // namespace
