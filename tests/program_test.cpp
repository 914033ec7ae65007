// The built program as a user runs it, with fake `hwinfo` and `smartctl` first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "named_rows.h"

using namespace std::string_literals;

namespace {

const std::string kListingHead = "disk:\n";
const std::string kSda = "  /dev/sda             Samsung SSD 870 EVO 1TB\n";
const std::string kListing = kListingHead + kSda;
const std::string kSamsung = "Samsung SSD 870 EVO 1TB";
const std::string kReport =
    "smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0-18-amd64] (local build)\n"
    "Copyright (C) 2002-22, Bruce Allen, Christian Franke, www.smartmontools.org\n"
    "\n"
    "=== START OF INFORMATION SECTION ===\n"
    "Model Family:     Samsung based SSDs\n"
    "Device Model:     Samsung SSD 870 EVO 1TB\n"
    "Serial Number:    S6PUNX0R123456A\n";
const std::string kListingArguments = "[--short][--disk]";
const std::string kSdaArguments = lookupArgumentsFor("/dev/sda");

// Listings, each against the same report: what varies is the device that the lookup is asked about.
struct ListingCase {
  std::string name;
  std::string listing;
  std::string expectedLookupArguments;
};

class ProgramListing : public testing::TestWithParam<ListingCase> {};

TEST_P(ProgramListing, LooksUpTheFirstListedDisk) {
  const ListingCase& c = GetParam();
  FakeTools tools;
  tools.printListing(c.listing);
  tools.printReport(kReport);
  expectRun(tools.runProgram(), reportLine(kSamsung));
  EXPECT_EQ(tools.listingArguments(), kListingArguments);
  EXPECT_EQ(tools.lookupArguments(), c.expectedLookupArguments);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ProgramListing,
    testing::Values(
        // The lookup's arguments spelled out, here and in the last two rows: only these rows are
        // about the arguments themselves.
        ListingCase{"OneDisk", kListing, "[-a][/dev/sda]"},
        ListingCase{"HeadingOnlyRunsTheLookupWithoutADevice", kListingHead, "[-a]"},
        ListingCase{"EmptyListing", "", lookupArgumentsFor("")},
        ListingCase{"FirstLineIsAlwaysSkipped", kSda + "  /dev/sdb  Other\n", lookupArgumentsFor("/dev/sdb")},
        ListingCase{"OnlyTheFirstOfSeveralDisks", kListing + "  /dev/sdb  B\n  /dev/sdc  C\n", kSdaArguments},
        ListingCase{"MoreDisksThanTheTableHolds",
                    kListing + "  /dev/sdb\n  /dev/sdc\n  /dev/sdd\n  /dev/sde\n  /dev/sdf\n  /dev/sdg\n",
                    kSdaArguments},
        // A cut /dev/sdaa would name /dev/sda, another disk.
        ListingCase{"NinthCharacterOfThePathReachesTheLookup",
                    kListingHead + "  /dev/sdaa            Lab-ATA-26\n", lookupArgumentsFor("/dev/sdaa")},
        ListingCase{"LongDevicePathReachesTheLookupWhole",
                    kListingHead + "  /dev/nvme0n1         Samsung SSD 970\n",
                    lookupArgumentsFor("/dev/nvme0n1")},
        ListingCase{"NineCharacterPathBeforeATab", kListingHead + "  /dev/sdab\tx\n",
                    lookupArgumentsFor("/dev/sdab")},
        ListingCase{"EightCharacterPathBeforeALineFeed", kListingHead + "  /dev/sda\n", kSdaArguments},
        ListingCase{"EightCharacterPathAtTheEnd", kListingHead + "  /dev/sda", kSdaArguments},
        ListingCase{"ShortLineLosesItsLineFeedBeforeTheLookup", kListingHead + "  /dev/sd\n",
                    lookupArgumentsFor("/dev/sd")},
        ListingCase{"TwoCharacterLineGivesAnEmptyName", kListingHead + "  \n" + kSda, lookupArgumentsFor("")},
        ListingCase{"TwoCharacterLastLineGivesAnEmptyName", kListingHead + "  ", lookupArgumentsFor("")},
        ListingCase{"BareLineFeedGivesAnEmptyName", kListingHead + "\n" + kSda, lookupArgumentsFor("")},
        ListingCase{"BlanksAroundTheNameAreTrimmed", kListingHead + "  \t/dev/x  \n",
                    lookupArgumentsFor("/dev/x")},
        ListingCase{"NameIsOneArgumentThatNoShellSees", kListingHead + "  $(id);'x\n", "[-a][$(id);'x]"},
        ListingCase{"NameWithALeadingDash", kListingHead + "  -d ata\n", "[-a][-d ata]"}),
    nameRow<ListingCase>);

// Bytes that are not text: NUL, bytes that are not UTF-8, CRLF, a listing without a final LF.
INSTANTIATE_TEST_SUITE_P(
    OddBytes, ProgramListing,
    testing::Values(
        ListingCase{"NulCutsTheDeviceName", "disk:\n  /dev/s\0da\n"s, lookupArgumentsFor("/dev/s")},
        ListingCase{"NulInTheHeadingKeepsItOneLine", "di\0sk:\n  /dev/sdb\n"s,
                    lookupArgumentsFor("/dev/sdb")},
        ListingCase{"LineOfNulBytesGivesAnEmptyName", "disk:\n\0\0\0\n  /dev/sdb\n"s, lookupArgumentsFor("")},
        ListingCase{"NonUtf8DeviceNameReachesTheLookupUnchanged", "disk:\n  /dev/\xff\xc3(\n",
                    lookupArgumentsFor("/dev/\xff\xc3(")},
        ListingCase{"CrlfListing", "disk:\r\n  /dev/sda\r\n", kSdaArguments},
        // Only spaces, tabs and line feeds are trimmed: a carriage return is part of the name.
        ListingCase{"CrlfShortNameKeepsItsCarriageReturn", "disk:\r\n  /dev/sd\r\n",
                    lookupArgumentsFor("/dev/sd\r")},
        ListingCase{"ListingWithoutFinalLineFeed", "disk:\n  /dev/sdb", lookupArgumentsFor("/dev/sdb")}),
    nameRow<ListingCase>);

// Reports about the same listed disk: what varies is the model that the program writes.
struct ReportCase {
  std::string name;
  std::string report;
  std::string expectedModel;
};

class ProgramReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ProgramReport, WritesTheModelOfTheFirstModelLine) {
  const ReportCase& c = GetParam();
  FakeTools tools;
  tools.printListing(kListing);
  tools.printReport(c.report);
  expectRun(tools.runProgram(), reportLine(c.expectedModel));
  EXPECT_EQ(tools.listingArguments(), kListingArguments);
  EXPECT_EQ(tools.lookupArguments(), kSdaArguments);
}

// How the program reads the whole report; the single line's value is line_handling_test's.
INSTANTIATE_TEST_SUITE_P(
    Reports, ProgramReport,
    testing::Values(
        ReportCase{"Aligned", kReport, kSamsung},
        ReportCase{"NoModelLine", "smartctl 7.3\n/dev/sda: Unable to detect device type\n", "error"},
        ReportCase{"EmptyReport", "", "error"},
        ReportCase{"FirstOfTwoModelLinesDecides", "Device Model: First\nDevice Model: Second\n", "First"},
        ReportCase{"ModelOnTheLastLineWithoutLineFeed", "x\nDevice Model:     Last", "Last"},
        ReportCase{"LabelAloneOnTheLastLine", "Device Model:   ", ""}),
    nameRow<ReportCase>);

// The tool pipe cuts each line at its first NUL before the line is looked at.
INSTANTIATE_TEST_SUITE_P(
    OddBytes, ProgramReport,
    testing::Values(ReportCase{"NulByteCutsTheModelLine", "Device Model: A\0B\nDevice Model: C\n"s, "A"},
                    ReportCase{"NulAsTheLastByteOfTheLastLine", "Device Model: A\0"s, "A"},
                    ReportCase{"NulBeforeTheLabelHidesIt", "\0Device Model: A\nDevice Model: B\n"s, "B"}),
    nameRow<ReportCase>);

// Every real report excerpt in the fixtures, named after its file, with the model it must give.
std::vector<ReportCase> readRealReports() {
  const std::string folder = FIXTURE_DIR "/smartctl";
  std::vector<ReportCase> cases;
  for (const std::string& name : fileNamesIn(folder, ".report")) {
    cases.push_back(ReportCase{rowNameOf(name), readFile(folder + "/" + name + ".report"),
                               readFile(folder + "/" + name + ".model")});
  }
  if (cases.empty()) {
    // A row that fails, rather than a table that passes by having no row.
    cases.push_back(ReportCase{"NoFixtureFound", "", "a report from " + folder});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RealReports, ProgramReport, testing::ValuesIn(readRealReports()),
                         nameRow<ReportCase>);

TEST(Program, IgnoresItsArguments) {
  FakeTools tools;
  tools.printListing(kListing);
  tools.printReport(kReport);
  expectRun(tools.runProgram("", {"--help", "/dev/sdb"}), reportLine(kSamsung));
  EXPECT_EQ(tools.listingArguments(), kListingArguments);
  EXPECT_EQ(tools.lookupArguments(), kSdaArguments);
}

TEST(Program, MissingListingToolStillRunsTheLookupWithoutADevice) {
  FakeTools tools;
  tools.printReport(kReport);
  const ProgramRun run = tools.runProgram();
  EXPECT_EQ(run.out, reportLine(kSamsung));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.err.find("hwinfo"), std::string::npos) << "the shell's complaint reaches stderr";
  EXPECT_EQ(tools.lookupArguments(), lookupArgumentsFor(""));
}

struct UnrunnableCase {
  std::string name;
  std::string contents;  // the file's bytes; none for a missing tool
  mode_t mode;
};

class LookupToolThatCannotBeRun : public testing::TestWithParam<UnrunnableCase> {};

TEST_P(LookupToolThatCannotBeRun, ReportsError) {
  const UnrunnableCase& c = GetParam();
  FakeTools tools;
  tools.printListing(kListing);
  if (!c.contents.empty()) {
    const std::string path = tools.folder() + "/smartctl";
    writeFile(path, c.contents);
    chmod(path.c_str(), c.mode);
  }
  expectRun(tools.runProgram(), reportLine("error"));
  EXPECT_EQ(tools.listingArguments(), kListingArguments);
}

INSTANTIATE_TEST_SUITE_P(
    Program, LookupToolThatCannotBeRun,
    testing::Values(UnrunnableCase{"Missing", "", 0},
                    UnrunnableCase{"NotExecutable", "#!/bin/sh\necho 'Device Model: X'\n", 0644},
                    UnrunnableCase{"NoSuchInterpreter", "#!/no/such/interpreter\necho 'Device Model: X'\n",
                                   0755}),
    nameRow<UnrunnableCase>);

TEST(Program, ListingThatCannotBeStartedEndsWithTheGreetingAlone) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's start-up loops for ever when the one descriptor it may open is below 3.
  GTEST_SKIP() << "the sanitizer runtime cannot start with a single descriptor free";
#endif
  // With standard input closed and three descriptors allowed, no pipe can be made.
  FakeTools tools;
  tools.printListing(kListing);
  tools.printReport(kReport);
  expectRun(tools.runProgram("exec 0<&-; ulimit -n 3"), "Hello World!\n", 1);
}

// A model that makes the report line fill standard output's buffer on /dev/full up to its final
// line feed (the greeting has gone out, or failed to, in a flush of its own). glibc gives the
// stream a buffer of the device's block size, BUFSIZ at most; the write of that line feed is then
// the one that fails, and the flush after it has nothing left to fail on. Only the stream's error
// flag still tells.
std::string modelThatFillsTheBufferOfDevFull() {
  struct stat device = {};
  size_t buffer = BUFSIZ;
  if (stat("/dev/full", &device) == 0 && device.st_blksize > 0 && device.st_blksize < BUFSIZ) {
    buffer = static_cast<size_t>(device.st_blksize);
  }
  const size_t before = std::string("Model: ").size();
  return std::string(buffer - before, 'x');
}

struct UntakenOutputCase {
  std::string name;
  std::string redirection;
  std::string model;
};

class ReportThatStandardOutputDidNotTake : public testing::TestWithParam<UntakenOutputCase> {};

TEST_P(ReportThatStandardOutputDidNotTake, IsAFailure) {
  const UntakenOutputCase& c = GetParam();
  FakeTools tools;
  tools.printListing(kListing);
  tools.printReport("Device Model: " + c.model + "\n");
  expectRun(tools.runProgram(c.redirection), "", 1);
}

INSTANTIATE_TEST_SUITE_P(
    Program, ReportThatStandardOutputDidNotTake,
    testing::Values(UntakenOutputCase{"FullDevice", "exec >/dev/full", kSamsung},
                    // A library preloaded into every process may take the closed descriptor before
                    // main runs (libfaketime's shared memory does): the program runs without one.
                    UntakenOutputCase{"ClosedStandardOutput", "unset LD_PRELOAD\nexec >&-", kSamsung},
                    // The model's own write fails, long before the flush.
                    UntakenOutputCase{"FullDeviceAndALongModel", "exec >/dev/full", std::string(10000, 'x')},
                    UntakenOutputCase{"FullDeviceFailsTheLastWriteBeforeTheFlush", "exec >/dev/full",
                                      modelThatFillsTheBufferOfDevFull()}),
    nameRow<UntakenOutputCase>);

}  // namespace
