// Faults and bad input: the built program run with fake tools that misbehave, die, flood their
// pipe, or find the program with no descriptor to spare.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "named_rows.h"

using namespace std::string_literals;

namespace {

const std::string kListing = "disk:\n  /dev/sda             Samsung SSD 870 EVO 1TB\n";
const std::string kModel = "Samsung SSD 870 EVO 1TB";
const std::string kReport = "smartctl 7.3\n\nDevice Model:     " + kModel + "\nSerial Number:    S6PU\n";

// Quotes a text for the shell.
std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? "'\\''"s : std::string(1, c);
  }
  return quoted + "'";
}

// The shell command that runs this script of tests/fakes/ (arguments follow).
std::string fake(const std::string& script) { return "sh " + quote(FAKES_DIR "/" + script); }

// A shell command that writes this field of /proc/PID/status to a file (PID: a shell expression).
std::string recordStatusField(const std::string& pid, const std::string& field, const std::string& file) {
  return fake("status-field.sh") + " " + pid + " " + field + " > " + quote(file) + "\n";
}

// A prefix for runProgram that preloads tests/preload_shim.cpp into the program and its tools.
std::string preloadShim() {
  std::string prefix = "export LD_PRELOAD=" + quote(PRELOAD_SHIM_PATH) + "\n";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime would have to come first among the libraries.
  prefix += "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n";
#endif
  return prefix;
}

// Prefixes for runProgram that start the program under `env` with these options: with signals
// ignored or blocked, as a parent may leave them.
std::string startUnderEnv(const std::string& options) { return "exec env " + options + " \"$0\" \"$@\""; }

std::string startWithSignalIgnored(const std::string& signal) {
  return startUnderEnv("--ignore-signal=" + signal);
}

// Lowers the descriptor limit of the fake tool's ancestor that is the program itself (the
// listing runs under a shell), and of no other process, to the descriptors it holds: those a
// library preloaded into every process holds count with the program's own.
std::string lowerProgramsDescriptorLimit() { return fake("lower-descriptor-limit.sh") + "\n"; }

struct ScriptCase {
  std::string name;
  std::string listingScript;
  std::string lookupScript;
  std::string expectedOut;
  std::string expectedArguments;
  std::string expectedErr;
};

class FaultyTool : public testing::TestWithParam<ScriptCase> {};

TEST_P(FaultyTool, GivesTheStatedReport) {
  const ScriptCase& c = GetParam();
  FakeTools tools;
  tools.writeTool("hwinfo", c.listingScript);
  tools.writeLookup(c.lookupScript);
  expectRun(tools.runProgram(), c.expectedOut, 0, c.expectedErr);
  EXPECT_EQ(tools.lookupArguments(), c.expectedArguments);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, FaultyTool,
    testing::Values(
        // A tool that dies mid-output has still delivered what it wrote, a cut last line included.
        // The shell that runs the listing says how its tool ended.
        ScriptCase{"ListingKilledMidLine", "printf 'disk:\\n  /dev/sdb  B\\n  /dev/sd'\nkill -KILL $$\n",
                   "printf " + quote(kReport) + "\n", reportLine(kModel), lookupArgumentsFor("/dev/sdb"),
                   "Killed\n"},
        ScriptCase{"LookupKilledMidTheModelLine", "printf " + quote(kListing) + "\n",
                   "printf 'smartctl 7.3\\nDevice Model:  Cut Sh'\nkill -KILL $$\n", reportLine("Cut Sh"),
                   lookupArgumentsFor("/dev/sda"), ""},
        ScriptCase{"LookupKilledBeforeTheModelLine", "printf " + quote(kListing) + "\n",
                   "printf 'smartctl 7.3\\n'\nkill -SEGV $$\n", reportLine("error"),
                   lookupArgumentsFor("/dev/sda"), ""},
        // The listing tool lowers the program's descriptor limit to what it holds at that moment,
        // 0-2 and the listing's read end: once the listing is closed, one descriptor is free and
        // the lookup's pipe needs two. (That one lets LeakSanitizer look at the threads at exit.)
        ScriptCase{"LookupCannotBeStartedForLackOfDescriptors",
                   lowerProgramsDescriptorLimit() + "printf " + quote(kListing) + "\n",
                   "printf " + quote(kReport) + "\n", reportLine("error"), "", ""}),
    nameRow<ScriptCase>);

// One state that a caller may leave the program in, as a runProgram prefix.
struct CallerCase {
  std::string name;
  std::string prefix;
};

class EndlessLookup : public testing::TestWithParam<CallerCase> {};

TEST_P(EndlessLookup, EndsBySigpipeOnceTheModelIsRead) {
  // The lookup writes far more than a pipe holds after its model line. The program must close
  // its end and go on; the writer must then die of SIGPIPE, even when the program's parent
  // ignored it, as ignoring is inherited. `yes` runs under the fake, which records how it ended.
  FakeTools tools;
  tools.printListing(kListing);
  tools.writeLookup("printf 'Device Model: M\\n'\nyes 'Serial Number: S6PU'\necho $? > " +
                    quote(tools.folder() + "/writer-status") + "\n");
  expectRun(tools.runProgram(GetParam().prefix), reportLine("M"));
  EXPECT_EQ(readFile(tools.folder() + "/writer-status"), "141\n") << "128 + SIGPIPE";
}

INSTANTIATE_TEST_SUITE_P(Callers, EndlessLookup,
                         testing::Values(CallerCase{"SignalsAsTheyAre", ""},
                                         CallerCase{"SigpipeIgnored", startWithSignalIgnored("PIPE")}),
                         nameRow<CallerCase>);

class WaitedForLookup : public testing::TestWithParam<CallerCase> {};

TEST_P(WaitedForLookup, HasEndedWhenTheProgramEnds) {
  // With SIGCHLD ignored the kernel reaps the tools itself and waitpid ends in ECHILD, but only
  // once the tool has ended. The fake closes its output first and leaves a mark as it ends.
  FakeTools tools;
  tools.printListing(kListing);
  tools.writeLookup("printf " + quote(kReport) + "\nexec >&-\nsleep 0.2\n: > " +
                    quote(tools.folder() + "/lookup-ended") + "\n");
  expectRun(tools.runProgram(GetParam().prefix), reportLine(kModel));
  EXPECT_EQ(tools.lookupArguments(), lookupArgumentsFor("/dev/sda"));
  EXPECT_EQ(access((tools.folder() + "/lookup-ended").c_str(), F_OK), 0) << "not waited for";
}

INSTANTIATE_TEST_SUITE_P(Callers, WaitedForLookup,
                         testing::Values(CallerCase{"SignalsAsTheyAre", ""},
                                         CallerCase{"SigchldIgnored", startWithSignalIgnored("CHLD")}),
                         nameRow<CallerCase>);

// How the program is started under a reader that goes before the report is written, and the
// exit status that the shell then reports.
struct GoneReaderCase {
  std::string name;
  std::string start;
  std::string status;
};

class GoneReader : public testing::TestWithParam<GoneReaderCase> {};

TEST_P(GoneReader, EndsTheRunAsOtherToolsEndIt) {
  // The reader reads the greeting, closes its end and leaves a mark; the fake waits for the mark
  // before it reports, so that the report line meets a pipe without a reader. The program then
  // dies of SIGPIPE as other tools do, or, when its caller ignores the signal, sees the write
  // fail and exits 1.
  FakeTools tools;
  const std::string gone = tools.folder() + "/reader-gone";
  tools.printListing(kListing);
  tools.writeLookup("while [ ! -e " + quote(gone) + " ]; do sleep 0.01; done\nprintf " + quote(kReport) +
                    "\n");
  const ProgramRun run = tools.runProgram("exec " + fake("gone-reader.sh") + " " + quote(gone) + " " +
                                          GetParam().start + " \"$0\"");
  expectRun(run, GetParam().status);
  EXPECT_EQ(tools.lookupArguments(), lookupArgumentsFor("/dev/sda"));
}

INSTANTIATE_TEST_SUITE_P(Callers, GoneReader,
                         testing::Values(GoneReaderCase{"SignalsAsTheyAre", "", "Hello World!\n141\n"},
                                         GoneReaderCase{"SigpipeIgnored", "env --ignore-signal=PIPE",
                                                        "Hello World!\n1\n"}),
                         nameRow<GoneReaderCase>);

class OutputFileAtItsSizeLimit : public testing::TestWithParam<GoneReaderCase> {};

TEST_P(OutputFileAtItsSizeLimit, EndsTheRunAsOtherToolsEndIt) {
  // A file that may not grow (ulimit -f 0) takes none of the output: the program's first write
  // raises SIGXFSZ, which ends it as it ends other tools, or, when its caller ignores the signal,
  // fails with EFBIG, and the program exits 1. The limit holds for the fakes too, so what they
  // print and record is not looked at here. The shell that reports the status has no limit, and
  // its own line on the signal goes nowhere: the program's standard error is still compared.
  FakeTools tools;
  tools.printListing(kListing);
  tools.printReport(kReport);
  const std::string file = tools.folder() + "/report";
  const ProgramRun run = tools.runProgram("exec 3>&2 2>/dev/null\n(ulimit -f 0; exec " + GetParam().start +
                                          " \"$0\" >" + quote(file) + " 2>&3 3>&-)\necho $?\nexit");
  expectRun(run, GetParam().status);
  EXPECT_EQ(readFile(file), "");
}

INSTANTIATE_TEST_SUITE_P(Callers, OutputFileAtItsSizeLimit,
                         testing::Values(GoneReaderCase{"SignalsAsTheyAre", "", "153\n"},
                                         GoneReaderCase{"SigxfszIgnored", "env --ignore-signal=XFSZ", "1\n"}),
                         nameRow<GoneReaderCase>);

// A caller that gives the tools' standard error the program's standard output, that ends the
// run while the lookup hangs, or whose standard output refuses the greeting alone, and what it
// then reads. The listing warns on standard error.
struct GreetingCase {
  std::string name;
  std::string prefix;
  std::string lookupScript;
  std::string out;
  int exitStatus;
  std::string err;
};

class Greeting : public testing::TestWithParam<GreetingCase> {};

// Runs the program with its standard output on the file "out" in the fakes' folder, which is past
// the size limit (ulimit -f, with SIGXFSZ ignored) until a tool empties it, then prints the file;
// the shell's exit status is the program's.
const std::string kOutputThatRefusesTheGreeting =
    "out=\"${PATH%%:*}/out\"\nprintf %4096s '' > \"$out\"\n"
    "(ulimit -f 1; exec env --ignore-signal=XFSZ \"$0\" >> \"$out\")\nstatus=$?\ncat \"$out\"\nexit $status";

TEST_P(Greeting, ReachesStandardOutputBeforeAnyToolStarts) {
  const GreetingCase& c = GetParam();
  FakeTools tools;
  tools.writeTool("hwinfo", "echo 'hwinfo: warning' >&2\nprintf " + quote(kListing) + "\n");
  tools.writeLookup(c.lookupScript);
  expectRun(tools.runProgram(c.prefix), c.out, c.exitStatus, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, Greeting,
    testing::Values(
        // The report line is written at once, once the lookup has ended.
        GreetingCase{"ToolsWarningsOnTheSameFile", "exec 2>&1",
                     "echo 'smartctl: warning' >&2\nprintf " + quote(kReport) + "\n",
                     "Hello World!\nhwinfo: warning\nsmartctl: warning\nModel: " + kModel + "\n", 0, ""},
        // Where each tool starts, on the same file: after the greeting, whenever the tool writes.
        GreetingCase{
            "ToolsStartAfterItOnTheSameFile",
            preloadShim() + "export DISKMODEL_MARK_STARTS='(start)'\nexec 2>&1",
            "echo 'smartctl: warning' >&2\nprintf " + quote(kReport) + "\n",
            "Hello World!\n(start)hwinfo: warning\n(start)smartctl: warning\nModel: " + kModel + "\n", 0, ""},
        // A file past its size limit refuses the greeting; the lookup empties it, and the rest of
        // the report is written. The run fails, once the tools have run as usual.
        GreetingCase{"RefusedAloneFailsTheRunOnceTheToolsHaveRun", kOutputThatRefusesTheGreeting,
                     "echo 'smartctl: warning' >&2\n: > \"${PATH%%:*}/out\"\nprintf " + quote(kReport) + "\n",
                     "Model: " + kModel + "\n", 1, "hwinfo: warning\nsmartctl: warning\n"},
        // timeout ends its whole process group, the hanging lookup with the program.
        GreetingCase{"TimeoutEndsTheRunWhileTheLookupHangs", "exec timeout 2 \"$0\"", "exec sleep 60\n",
                     "Hello World!\n", 124, "hwinfo: warning\n"}),
    nameRow<GreetingCase>);

// What the program's standard input is: closed, or a terminal; and whether its standard output
// and standard error are that terminal too.
struct StandardInputCase {
  std::string name;
  bool terminal;
  bool outputToo = false;
};

class StandardInput : public testing::TestWithParam<StandardInputCase> {};

TEST_P(StandardInput, MakesNoDifferenceAndReachesTheLookup) {
  std::string prefix = "exec 0<&-";
  int terminal = -1;
  if (GetParam().terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
      GTEST_SKIP() << "no pseudo-terminal here";
    }
    prefix = "exec 0<" + quote(ptsname(terminal));
    if (GetParam().outputToo) {
      prefix = "exec 0<>" + quote(ptsname(terminal)) + " 1>&0 2>&0";
    }
  }
  // The fake tells whether its standard input is a terminal, to show it is the program's. On a
  // terminal it warns on standard error once the program waits for its report: the report line
  // must still reach the terminal whole, after the warning, as the program writes it at once.
  FakeTools tools;
  tools.printListing(kListing);
  tools.writeLookup("if [ -t 0 ]; then echo terminal; else echo no terminal; fi > " +
                    quote(tools.folder() + "/stdin") + "\nif [ -t 2 ]; then " +
                    fake("warn-once-waited-for.sh") + " $PPID; fi\nprintf " + quote(kReport) + "\n");
  if (GetParam().outputToo) {
    expectRun(tools.runProgram(prefix), "");
    EXPECT_EQ(drain(terminal), "Hello World!\r\nsmartctl: warning\r\nModel: " + kModel + "\r\n");
  } else {
    expectRun(tools.runProgram(prefix), reportLine(kModel));
  }
  EXPECT_EQ(readFile(tools.folder() + "/stdin"), GetParam().terminal ? "terminal\n" : "no terminal\n");
  if (terminal >= 0) {
    close(terminal);
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, StandardInput,
                         testing::Values(StandardInputCase{"Closed", false},
                                         StandardInputCase{"Terminal", true},
                                         StandardInputCase{"TerminalForEveryStream", true, true}),
                         nameRow<StandardInputCase>);

TEST(FaultyTool, ToolsSeeNoDescriptorBeyondTheStandardThree) {
  // The probe stands in for one tool at a time and reports its descriptors where the program
  // reads a device name or a model. The caller leaves four more open without close-on-exec, as
  // a careless parent does, the first one above standard error among them; they are the
  // caller's, not the tools'.
  const std::string leaveDescriptorsOpen = "exec 3</dev/null 5</dev/null 7</dev/null 9</dev/null";
  {
    FakeTools tools;
    tools.printListing(kListing);
    ASSERT_EQ(symlink(FD_PROBE_PATH, (tools.folder() + "/smartctl").c_str()), 0);
    expectRun(tools.runProgram(leaveDescriptorsOpen), reportLine("0 1 2"));
  }
  {
    FakeTools tools;
    tools.printReport(kReport);
    ASSERT_EQ(symlink(FD_PROBE_PATH, (tools.folder() + "/hwinfo").c_str()), 0);
    expectRun(tools.runProgram(leaveDescriptorsOpen), reportLine(kModel));
    EXPECT_EQ(tools.lookupArguments(), lookupArgumentsFor("0 1 2"));
  }
}

// A run with the preloaded shim: what the caller leaves and asks the shim for, and what comes of
// it, down to the descriptors that the program holds as it exits.
struct PreloadCase {
  std::string name;
  std::string prefix;
  bool lookupThere;
  std::string out;
  int exitStatus;
  std::string listingArguments;  // empty when hwinfo never ran
  std::string lookupArguments;   // empty when smartctl never ran
  std::string descriptorsAtExit;
};

class PreloadedFault : public testing::TestWithParam<PreloadCase> {};

TEST_P(PreloadedFault, LeavesNoToolRunningAndNoDescriptorOpen) {
  const PreloadCase& c = GetParam();
  FakeTools tools;
  tools.printListing(kListing);
  if (c.lookupThere) {
    tools.printReport(kReport);
  }
  const std::string descriptors = tools.folder() + "/descriptors-at-exit";
  expectRun(tools.runProgram(preloadShim() + "export DISKMODEL_DESCRIPTORS_AT_EXIT=" + quote(descriptors) +
                             "\n" + c.prefix),
            c.out, c.exitStatus);
  EXPECT_EQ(tools.listingArguments(), c.listingArguments);
  EXPECT_EQ(tools.lookupArguments(), c.lookupArguments);
  EXPECT_EQ(readFile(descriptors), c.descriptorsAtExit);
}

// The stream is made before its tool starts: when it cannot be, no tool has run.
INSTANTIATE_TEST_SUITE_P(Runs, PreloadedFault,
                         testing::Values(
                             // The failed start's pipe has its read end on descriptor 0.
                             PreloadCase{"StandardInputClosedAndSmartctlMissing", "exec 0<&-", false,
                                         reportLine("error"), 0, "[--short][--disk]", "", "1 2\n"},
                             PreloadCase{"NoStreamForTheListing", "export DISKMODEL_FAIL_FDOPEN=1", true,
                                         "Hello World!\n", 1, "", "", "0 1 2\n"},
                             PreloadCase{"NoStreamForTheLookup", "export DISKMODEL_FAIL_FDOPEN=2", true,
                                         reportLine("error"), 0, "[--short][--disk]", "", "0 1 2\n"},
                             PreloadCase{"NoStreamForTheLookupWithStandardInputClosed",
                                         "exec 0<&-\nexport DISKMODEL_FAIL_FDOPEN=2", true,
                                         reportLine("error"), 0, "[--short][--disk]", "", "1 2\n"}),
                         nameRow<PreloadCase>);

// A device name too long for std::string to hold in place, so that each copy of it allocates
// one block of its own size and no other block is that size: a prefix that has the listing name
// it first and the program's Nth allocation of that size fail, and the lookup's arguments.
const std::string kLongName = "/dev/disk/by-id/ata-Samsung_SSD_870_EVO_1TB";
std::string failNthCopyOfLongName(int n) {
  return "printf 'disk:\\n  %s  Disk\\n' " + quote(kLongName) + " > \"${PATH%%:*}/listing\"\n" +
         "export DISKMODEL_FAIL_NEW=" + std::to_string(n) + ":" + std::to_string(kLongName.size() + 1);
}

// A PATH whose first entries lack `smartctl` and hold a folder of that name, at a process limit of
// two children: the listing's shell and the lookup. Neither entry may cost a child.
const std::string kMissingAndFolderFirst =
    "mkdir \"${PATH%%:*}/missing\" \"${PATH%%:*}/folder\" \"${PATH%%:*}/folder/smartctl\"\n"
    "export PATH=\"${PATH%%:*}/missing:${PATH%%:*}/folder:$PATH\" DISKMODEL_FAIL_POSIX_SPAWN=3";

// Memory that runs out for a name ends the run as the README says: the lookup gives "error", the
// run goes on. The name is handed to the lookup without a copy that could run out too.
INSTANTIATE_TEST_SUITE_P(
    Memory, PreloadedFault,
    testing::Values(PreloadCase{"NoMemoryForALongDeviceName", failNthCopyOfLongName(1), true,
                                reportLine("error"), 0, "[--short][--disk]", "", "0 1 2\n"},
                    PreloadCase{"LongDeviceNameReachesTheLookupWithoutACopy", failNthCopyOfLongName(2), true,
                                reportLine(kModel), 0, "[--short][--disk]", lookupArgumentsFor(kLongName),
                                "0 1 2\n"}),
    nameRow<PreloadCase>);

// A PATH whose second entry holds a `smartctl` too, which reports NEXT-ENTRY, with the lookup's
// first start (the program's second) failing for this reason, an errno value.
std::string failFirstLookupStartWith(int error) {
  return "fakes=\"${PATH%%:*}\"\nmkdir \"$fakes/next\"\n"
         "printf '%s\\n' '#!/bin/sh' 'echo \"Device Model: NEXT-ENTRY\"' > \"$fakes/next/smartctl\"\n"
         "chmod 755 \"$fakes/next/smartctl\"\n"
         "export PATH=\"$fakes:$fakes/next:${PATH#*:}\" DISKMODEL_FAIL_POSIX_SPAWN=2:" +
         std::to_string(error);
}

INSTANTIATE_TEST_SUITE_P(
    Search, PreloadedFault,
    testing::Values(PreloadCase{"MissingAndFolderCandidatesCostNoChild", kMissingAndFolderFirst, true,
                                reportLine(kModel), 0, "[--short][--disk]", lookupArgumentsFor("/dev/sda"),
                                "0 1 2\n"},
                    // As dash's "Cannot fork": the next entry's smartctl would run only because a
                    // limit passed.
                    PreloadCase{"LackOfProcessesEndsTheSearch", failFirstLookupStartWith(EAGAIN), true,
                                reportLine("error"), 0, "[--short][--disk]", "", "0 1 2\n"},
                    PreloadCase{"LackOfMemoryEndsTheSearch", failFirstLookupStartWith(ENOMEM), true,
                                reportLine("error"), 0, "[--short][--disk]", "", "0 1 2\n"},
                    // A fault of the candidate itself passes it over, as dash's child does.
                    PreloadCase{"CandidateThatCannotBeRunIsPassedOver", failFirstLookupStartWith(ENOEXEC),
                                true, reportLine("NEXT-ENTRY"), 0, "[--short][--disk]", "", "0 1 2\n"}),
    nameRow<PreloadCase>);

class BlockingCaller : public testing::TestWithParam<CallerCase> {};

TEST_P(BlockingCaller, LookupStartsWithNoSignalBlockedAndDiesOfSigpipe) {
  // A caller may block signals, and a blocked SIGPIPE turns the death of a writer whose reader
  // has gone into write errors. The fake (a bash script) reports its blocked signals as the
  // model, then writes for a few seconds ignoring every error, and leaves a mark if it lives to
  // the end.
  FakeTools tools;
  tools.printListing(kListing);
  const std::string outlived = tools.folder() + "/writer-outlived-its-reader";
  const std::string lookup = tools.folder() + "/smartctl";
  writeFile(lookup, readFile(FAKES_DIR "/report-blocked-signals.bash"));
  ASSERT_EQ(chmod(lookup.c_str(), 0755), 0);
  expectRun(tools.runProgram("export WRITER_MARK=" + quote(outlived) + "\n" + GetParam().prefix),
            reportLine("0000000000000000"));
  EXPECT_NE(access(outlived.c_str(), F_OK), 0) << "the writer did not die of SIGPIPE";
}

INSTANTIATE_TEST_SUITE_P(
    Callers, BlockingCaller,
    testing::Values(CallerCase{"SigpipeBlocked", startUnderEnv("--block-signal=PIPE")},
                    CallerCase{"EverySignalBlocked", startUnderEnv("--block-signal")},
                    CallerCase{"SeveralBlockedAndSigpipeIgnored",
                               startUnderEnv("--block-signal=PIPE,INT,TERM,USR1 --ignore-signal=PIPE")}),
    nameRow<CallerCase>);

// A signal set as /proc/PID/status writes it, in hex with SIGHUP as bit 0.
unsigned long long readSignalSet(const std::string& path) {
  return std::strtoull(readFile(path).c_str(), nullptr, 16);
}

bool holdsSignal(unsigned long long signals, int signal) { return ((signals >> (signal - 1)) & 1U) != 0; }

TEST(FaultyTool, ListingKeepsTheCallersIgnoredSignalsAndTheLookupOnlyLosesSigpipe) {
  // The listing runs as popen runs it, so what the caller ignores stays ignored there, SIGPIPE
  // included; the lookup gets SIGPIPE back at its default action and keeps the rest. Each fake
  // records the signals that it ignores.
  FakeTools tools;
  const std::string listingIgnores = tools.folder() + "/listing-ignores";
  const std::string lookupIgnores = tools.folder() + "/lookup-ignores";
  tools.writeTool("hwinfo",
                  recordStatusField("$$", "SigIgn", listingIgnores) + "printf " + quote(kListing) + "\n");
  tools.writeLookup(recordStatusField("$$", "SigIgn", lookupIgnores) + "printf " + quote(kReport) + "\n");
  expectRun(tools.runProgram(startWithSignalIgnored("PIPE,USR1")), reportLine(kModel));
  const unsigned long long listing = readSignalSet(listingIgnores);
  const unsigned long long lookup = readSignalSet(lookupIgnores);
  EXPECT_TRUE(holdsSignal(listing, SIGPIPE)) << std::hex << listing;
  EXPECT_TRUE(holdsSignal(listing, SIGUSR1)) << std::hex << listing;
  EXPECT_FALSE(holdsSignal(lookup, SIGPIPE)) << std::hex << lookup;
  EXPECT_TRUE(holdsSignal(lookup, SIGUSR1)) << std::hex << lookup;
}

// A fake `smartctl` that reports as the model whether it got the program's environment unchanged.
std::string reportWhetherTheEnvironmentIsTheProgramsScript() {
  return fake("report-environment.sh") + " $$ $PPID\n";
}

TEST(FaultyTool, LookupGetsTheProgramsEnvironment) {
  FakeTools tools;
  tools.printListing(kListing);
  tools.writeLookup(reportWhetherTheEnvironmentIsTheProgramsScript());
  expectRun(tools.runProgram("export DISKMODEL_TEST_VARIABLE='a b'"), reportLine("unchanged a b"));
}

// What PATH holds for the listing's shell, which is /bin/sh whatever PATH says, as popen runs it:
// only the fakes' folder, with no shell in it, or a folder with an `sh` of its own first.
struct ListingShellCase {
  std::string name;
  std::string prefix;
  bool otherShFirst;
};

class ListingShell : public testing::TestWithParam<ListingShellCase> {};

TEST_P(ListingShell, IsBinShWhateverPathHolds) {
  // The fakes need nothing from PATH: printf is the shell's own.
  FakeTools tools;
  tools.writeTool("hwinfo", "printf " + quote(kListing) + "\n");
  tools.writeLookup("printf " + quote(kReport) + "\n");
  if (GetParam().otherShFirst) {
    tools.writeTool("sh", "printf 'disk:\\n  /dev/other-sh\\n'\n");
  }
  expectRun(tools.runProgram(GetParam().prefix), reportLine(kModel));
  EXPECT_EQ(tools.lookupArguments(), lookupArgumentsFor("/dev/sda"));
}

INSTANTIATE_TEST_SUITE_P(Search, ListingShell,
                         testing::Values(ListingShellCase{"PathHoldsOnlyTheFakes", "PATH=\"${PATH%%:*}\"",
                                                          false},
                                         ListingShellCase{"OtherShFirstOnPath", "", true}),
                         nameRow<ListingShellCase>);

// Mounting over the system's folders needs root and a mount namespace of the run's own. Without
// them a test that does is skipped, except in CI, where it must run. Called from SetUp, whose
// skip or failure keeps the test's body from running.
void requireMountNamespace() {
  FakeTools tools;
  if (geteuid() == 0 && tools.runProgram("exec unshare --mount --propagation private true").exitStatus == 0) {
    return;
  }
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    FAIL() << "mounting over /usr/local needs root and a mount namespace";
  }
  GTEST_SKIP() << "mounting over /usr/local needs root and a mount namespace";
}

class PathUnset : public testing::Test {
 protected:
  void SetUp() override { requireMountNamespace(); }
};

TEST_F(PathUnset, ToolsAreFoundWhereTheShellLooks) {
  // With PATH unset, /bin/sh looks in its own list of folders, sbin ones first; the lookup must
  // look there too, and still get the program's environment, which has no PATH: one variable
  // besides, for an empty environment would pass for the program's. The fakes are mounted over
  // /usr/local/sbin, the first of them, in a mount namespace of this run alone.
  FakeTools tools;
  tools.printListing(kListing);
  tools.writeLookup(reportWhetherTheEnvironmentIsTheProgramsScript());
  expectRun(tools.runProgram("exec " + fake("private-mounts.sh") + " --bind " + quote(tools.folder()) +
                             " /usr/local/sbin -- env -i DISKMODEL_TEST_VARIABLE=set \"$0\""),
            reportLine("unchanged set"));
  EXPECT_EQ(tools.lookupArguments(), lookupArgumentsFor("/dev/sda"));
}

// Lays out what stands where `smartctl` is looked for first: PATH's first entry, or
// /usr/local/sbin when PATH is unset. Gives a descriptor to hold open during the run, or -1.
using Layout = std::function<int(const std::string& first)>;

// A fake `smartctl` that reports this model and records nothing.
std::string reportModelScript(const std::string& model) {
  return "#!/bin/sh\nprintf 'Device Model: %s\\n' " + quote(model) + "\n";
}

Layout emptyFolder() {
  return [](const std::string& first) {
    mkdir(first.c_str(), 0755);
    return -1;
  };
}

Layout plainFile() {
  return [](const std::string& first) {
    writeFile(first, "");
    return -1;
  };
}

// A folder whose `smartctl` has these bytes and this mode.
Layout lookupOf(const std::string& bytes, mode_t mode) {
  return [bytes, mode](const std::string& first) {
    mkdir(first.c_str(), 0755);
    writeFile(first + "/smartctl", bytes);
    chmod((first + "/smartctl").c_str(), mode);
    return -1;
  };
}

// A folder whose `smartctl` is a symbolic link to this target.
Layout linkTo(const std::string& target) {
  return [target](const std::string& first) {
    mkdir(first.c_str(), 0755);
    symlink(target.c_str(), (first + "/smartctl").c_str());
    return -1;
  };
}

// A fake `smartctl` that would work, held open for writing through the run, so it cannot be run.
Layout heldOpenForWriting() {
  return [](const std::string& first) {
    lookupOf(reportModelScript("HELD-OPEN"), 0755)(first);
    return open((first + "/smartctl").c_str(), O_WRONLY | O_CLOEXEC);
  };
}

// A folder that may not be searched, with a fake `smartctl` in it that would work.
Layout unsearchable() {
  return [](const std::string& first) {
    lookupOf(reportModelScript("UNSEARCHABLE"), 0755)(first);
    chmod(first.c_str(), 0);
    return -1;
  };
}

// What stands before the right `smartctl`. The right one, which records its arguments, is in
// the fakes' folder, $right; what the case lays out is $first. With PATH unset, $first is
// /usr/local/sbin and $right stands in for /usr/local/bin. The current folder holds a `smartctl`
// of its own, which reports FROM-CWD.
struct SearchCase {
  std::string name;
  Layout layOut;
  std::string path;    // PATH when it is set, expanded by the shell
  bool withPathUnset;  // whether the case can stand in /usr/local/sbin
  std::string model;   // the model of the `smartctl` that must run
};

const std::string kFirstThenRight = "$first:$right:/usr/bin:/bin";

const std::vector<SearchCase> kSearchCases = {
    // glibc's posix_spawnp runs ./smartctl after an entry too long for a path.
    {"EntryOf4096BytesFirst", emptyFolder(), "$(printf '/a%.0s' $(seq 2048)):$right:/usr/bin:/bin", false,
     kModel},
    {"SymlinkLoop", linkTo("smartctl"), kFirstThenRight, true, kModel},
    {"SymlinkWithA300ByteName", linkTo(std::string(300, 'x')), kFirstThenRight, true, kModel},
    {"FileOpenForWriting", heldOpenForWriting(), kFirstThenRight, true, kModel},
    {"GarbageWithAnElfHeader", lookupOf("\177ELF garbage\n", 0755), kFirstThenRight, true, kModel},
    // A shell would run it as a shell script; the program runs programs and #! scripts alone.
    {"ScriptWithoutHashBang", lookupOf("printf 'Device Model: NO-HASH-BANG\\n'\n", 0755), kFirstThenRight,
     true, kModel},
    {"NotExecutable", lookupOf(reportModelScript("NOT-EXECUTABLE"), 0644), kFirstThenRight, true, kModel},
    {"FolderWithoutPermission", unsearchable(), kFirstThenRight, true, kModel},
    {"FirstFolderIsAFile", plainFile(), kFirstThenRight, true, kModel},
    {"MissingFromTheFirstFolder", emptyFolder(), kFirstThenRight, true, kModel},
    {"InBothFolders", lookupOf(reportModelScript("FIRST-FOLDER"), 0755), kFirstThenRight, true,
     "FIRST-FOLDER"},
    // An empty entry is the current folder, at its place in PATH and nowhere else.
    {"EmptyEntryBeforeTheRightFolder", emptyFolder(), "$first::$right:/usr/bin:/bin", false, "FROM-CWD"},
    {"EmptyEntryAfterTheRightFolder", emptyFolder(), "$first:$right::/usr/bin:/bin", false, kModel},
};

std::vector<SearchCase> searchCasesWithPathUnset() {
  std::vector<SearchCase> cases;
  std::copy_if(kSearchCases.begin(), kSearchCases.end(), std::back_inserter(cases),
               [](const SearchCase& c) { return c.withPathUnset; });
  return cases;
}

// Lays out a search case and runs the program in it. `start` ends the prefix, which has set
// $first, $right and $local (the stand-in for /usr/local) and entered the current folder; it
// starts the program with `$drop` before it. As root, `$drop` takes away the capabilities that
// pass over a folder's permissions, so that these count as they do for anyone else.
void expectTheRightLookupRuns(const SearchCase& c, const std::string& start) {
  FakeTools tools;
  tools.printListing(kListing);
  tools.printReport(kReport);
  const std::string local = tools.folder() + "/local";
  const std::string first = local + "/sbin";
  const std::string cwd = tools.folder() + "/cwd";
  ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  ASSERT_EQ(symlink(tools.folder().c_str(), (local + "/bin").c_str()), 0);
  ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
  writeFile(cwd + "/smartctl", reportModelScript("FROM-CWD"));
  ASSERT_EQ(chmod((cwd + "/smartctl").c_str(), 0755), 0);
  const int held = c.layOut(first);
  const std::string drop = geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search" : "";
  expectRun(tools.runProgram("first=" + quote(first) + "\nright=" + quote(tools.folder()) + "\nlocal=" +
                             quote(local) + "\ndrop=" + quote(drop) + "\ncd " + quote(cwd) + "\n" + start),
            reportLine(c.model));
  EXPECT_EQ(tools.lookupArguments(), c.model == kModel ? lookupArgumentsFor("/dev/sda") : "")
      << "what the right one got";
  if (held >= 0) {
    close(held);
  }
  // Searchable again, so that the fakes' folder can be removed.
  chmod(first.c_str(), 0755);
}

class SearchWithPathSet : public testing::TestWithParam<SearchCase> {};

TEST_P(SearchWithPathSet, RunsTheSmartctlThatTheShellWouldRun) {
  expectTheRightLookupRuns(GetParam(), "PATH=\"" + GetParam().path + "\"\nexec $drop \"$0\"");
}

INSTANTIATE_TEST_SUITE_P(Search, SearchWithPathSet, testing::ValuesIn(kSearchCases), nameRow<SearchCase>);

class SearchWithPathUnset : public testing::TestWithParam<SearchCase> {
 protected:
  void SetUp() override { requireMountNamespace(); }
};

TEST_P(SearchWithPathUnset, RunsTheSmartctlThatTheShellWouldRun) {
  expectTheRightLookupRuns(GetParam(), "exec " + fake("private-mounts.sh") +
                                           " --bind \"$local\" /usr/local -- $drop env -u PATH \"$0\"");
}

INSTANTIATE_TEST_SUITE_P(Search, SearchWithPathUnset, testing::ValuesIn(searchCasesWithPathUnset()),
                         nameRow<SearchCase>);

// With PATH unset, the folders past /usr/local, as a run in a private mount namespace lays them
// out: `mounts` (options of tests/fakes/private-mounts.sh) empties /usr/local and puts fakes in
// /usr/sbin and /usr/bin. $fakes holds both fakes, $listing the listing alone, and $other a
// `smartctl` that reports OTHER-FOLDER. /sbin and /bin are /usr/sbin and /usr/bin on a merged
// /usr, so only these two can be told apart.
struct DefaultFolderCase {
  std::string name;
  std::string mounts;
  std::string model;
};

class DefaultFolders : public testing::TestWithParam<DefaultFolderCase> {
 protected:
  void SetUp() override { requireMountNamespace(); }
};

TEST_P(DefaultFolders, AreSearchedInTheShellsOrder) {
  const DefaultFolderCase& c = GetParam();
  FakeTools tools;
  tools.printListing(kListing);
  tools.printReport(kReport);
  const std::string listing = tools.folder() + "/listing-alone";
  const std::string other = tools.folder() + "/other";
  ASSERT_EQ(mkdir(listing.c_str(), 0755), 0);
  ASSERT_EQ(symlink((tools.folder() + "/hwinfo").c_str(), (listing + "/hwinfo").c_str()), 0);
  lookupOf(reportModelScript("OTHER-FOLDER"), 0755)(other);
  expectRun(tools.runProgram("fakes=" + quote(tools.folder()) + " listing=" + quote(listing) +
                             " other=" + quote(other) + "\nexec " + fake("private-mounts.sh") + " " +
                             c.mounts + " -- env -u PATH \"$0\""),
            reportLine(c.model));
  EXPECT_EQ(tools.lookupArguments(), c.model == kModel ? lookupArgumentsFor("/dev/sda") : "");
}

const std::string kEmptyUsrLocal = "--tmpfs /usr/local";
const std::string kOtherInUsrBin = "--overlay \"$other\" /usr/bin";

INSTANTIATE_TEST_SUITE_P(
    Search, DefaultFolders,
    testing::Values(DefaultFolderCase{"UsrSbinBeforeUsrBin",
                                      kEmptyUsrLocal + " --bind \"$fakes\" /usr/sbin " + kOtherInUsrBin,
                                      kModel},
                    DefaultFolderCase{"UsrBinAfterUsrSbin",
                                      kEmptyUsrLocal + " --bind \"$listing\" /usr/sbin " + kOtherInUsrBin,
                                      "OTHER-FOLDER"}),
    nameRow<DefaultFolderCase>);

TEST(FaultyTool, ListingIsClosedAndEndedBeforeTheLookupStarts) {
  // The listing records its pipe and the shell that runs it (dash forks the tool); the lookup
  // reports as the model whether the program still holds that pipe or has left the shell
  // unreaped.
  FakeTools tools;
  tools.writeTool("hwinfo", fake("listing-pipe.sh") + " record $$ " + quote(tools.folder()) + "\nprintf " +
                                quote(kListing) + "\n");
  tools.writeLookup(fake("listing-pipe.sh") + " report $PPID " + quote(tools.folder()) + "\n");
  expectRun(tools.runProgram(), reportLine("closed and ended"));
}

TEST(FaultyTool, RunningOutOfMemoryEndsTheOutputAndTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot start under ulimit -v";
#endif
  // A model line of four megabytes, under address-space limits from just above what the program
  // holds when the lookup starts to well past what the line needs: the allocation that fails is
  // the line's buffer, the model's copy, or none. Either way the run ends as usual, the model
  // then "error". The fakes lift the limit for themselves (a soft one), so only the program runs
  // short.
  const std::string liftLimit = "ulimit -S -v unlimited\n";
  const std::string longModel(4'000'000, 'x');
  FakeTools tools;
  const std::string peak = tools.folder() + "/peak";
  tools.writeTool("hwinfo", liftLimit + "printf " + quote(kListing) + "\n");
  tools.writeLookup(liftLimit + recordStatusField("$PPID", "VmPeak", peak) + "printf 'Device Model: '\n" +
                    fake("print-x.sh") + " 4000000\necho\n");
  ASSERT_TRUE(tools.runProgram().out == reportLine(longModel));
  const long startKib = std::atol(readFile(peak).c_str());
  ASSERT_GT(startKib, 0);
  int fullReports = 0;
  int errorReports = 0;
  for (long limitKib = startKib + 256; limitKib <= startKib + 24 * 1024; limitKib += 512) {
    const ProgramRun run = tools.runProgram("ulimit -S -v " + std::to_string(limitKib));
    const bool full = run.out == reportLine(longModel);
    const bool error = run.out == reportLine("error");
    fullReports += full ? 1 : 0;
    errorReports += error ? 1 : 0;
    EXPECT_TRUE(full || error) << limitKib << " KiB: " << run.out.substr(0, 100);
    EXPECT_EQ(run.exitStatus, 0) << limitKib << " KiB";
    EXPECT_EQ(run.err, "") << limitKib << " KiB";
    EXPECT_EQ(tools.lookupArguments(), lookupArgumentsFor("/dev/sda")) << limitKib << " KiB";
  }
  std::printf("from %ld KiB on: %d full reports, %d errors\n", startKib + 256, fullReports, errorReports);
  // Both outcomes show that the limits span the allocations that can fail.
  EXPECT_GT(fullReports, 0);
  EXPECT_GT(errorReports, 0);
}

// Writes a line of a hundred megabytes, without its line feed.
const std::string kWriteHundredMegabytes = fake("print-x.sh") + " 100000000\n";

struct LongLineCase {
  std::string name;
  std::string listingScript;
  std::string lookupScript;
  bool longModel;  // the model is the long line; otherwise kModel
  std::string expectedArguments;
};

class HundredMegabyteLine : public testing::TestWithParam<LongLineCase> {};

TEST_P(HundredMegabyteLine, IsDeliveredWhole) {
  const LongLineCase& c = GetParam();
  FakeTools tools;
  tools.writeTool("hwinfo", c.listingScript);
  tools.writeLookup(c.lookupScript);
  expectRun(tools.runProgram(), reportLine(c.longModel ? std::string(100'000'000, 'x') : kModel));
  EXPECT_EQ(tools.lookupArguments(), c.expectedArguments);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HundredMegabyteLine,
    testing::Values(LongLineCase{"ModelLineWithLineFeed", "printf " + quote(kListing) + "\n",
                                 "printf 'Device Model: '\n" + kWriteHundredMegabytes + "printf '\\n'\n",
                                 true, lookupArgumentsFor("/dev/sda")},
                    LongLineCase{"ModelLineWithoutLineFeed", "printf " + quote(kListing) + "\n",
                                 "printf 'Device Model: '\n" + kWriteHundredMegabytes, true,
                                 lookupArgumentsFor("/dev/sda")},
                    // A heading cut anywhere would leave its rest to be read as the first disk.
                    LongLineCase{"ListingHeading", kWriteHundredMegabytes + "printf '\\n  /dev/sdb\\n'\n",
                                 "printf " + quote(kReport) + "\n", false, lookupArgumentsFor("/dev/sdb")}),
    nameRow<LongLineCase>);

// The program's peak resident size in KiB, when it has read a listing of this many disk lines:
// the fake `smartctl`, started by the program itself, reads it once the listing is done.
long measurePeakKibAfterListing(long diskLines) {
  FakeTools tools;
  tools.writeTool("hwinfo",
                  "printf 'disk:\\n'\nyes '  /dev/sda             Samsung SSD 870 EVO 1TB' | head -n " +
                      std::to_string(diskLines) + "\n");
  tools.writeLookup(recordStatusField("$PPID", "VmHWM", tools.folder() + "/peak") + "printf " +
                    quote(kReport) + "\n");
  SCOPED_TRACE(diskLines);
  expectRun(tools.runProgram(), reportLine(kModel));
  EXPECT_EQ(tools.lookupArguments(), lookupArgumentsFor("/dev/sda")) << diskLines;
  return std::atol(readFile(tools.folder() + "/peak").c_str());
}

TEST(FaultyTool, TenMillionDiskLinesLeaveMemoryFlat) {
  const long small = measurePeakKibAfterListing(100'000);
  const long large = measurePeakKibAfterListing(10'000'000);
  std::printf("peak resident size: %ld KiB after 1e5 disk lines, %ld KiB after 1e7\n", small, large);
  ASSERT_GT(small, 0);
  // Ten million lines are 480 MB: keeping even a small part of them would show.
  EXPECT_LT(large, small + 16 * 1024);
}

// The program's resident size in KiB while its lookup runs, after a listing whose heading is
// this many bytes long: the fake `smartctl`, started by the program itself, reads it.
long measureResidentKibDuringLookup(long headingBytes) {
  FakeTools tools;
  tools.writeTool("hwinfo",
                  fake("print-x.sh") + " " + std::to_string(headingBytes) + "\nprintf '\\n  /dev/sda\\n'\n");
  tools.writeLookup(recordStatusField("$PPID", "VmRSS", tools.folder() + "/resident") + "printf " +
                    quote(kReport) + "\n");
  std::string prefix;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer would hold freed memory in its quarantine.
  prefix = "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\"";
#endif
  SCOPED_TRACE(headingBytes);
  expectRun(tools.runProgram(prefix), reportLine(kModel));
  EXPECT_EQ(tools.lookupArguments(), lookupArgumentsFor("/dev/sda"));
  return std::atol(readFile(tools.folder() + "/resident").c_str());
}

TEST(FaultyTool, ListingLineOfSixtyMegabytesIsFreedBeforeTheLookupRuns) {
  // The line buffer grows to hold the heading; closing the listing must give it back.
  const long normal = measureResidentKibDuringLookup(5);
  const long afterLongLine = measureResidentKibDuringLookup(60'000'000);
  std::printf("resident size during the lookup: %ld KiB after a 5-byte heading, %ld KiB after 60 MB\n",
              normal, afterLongLine);
  ASSERT_GT(normal, 0);
  EXPECT_LT(afterLongLine, normal + 4 * 1024);
}

// Where valgrind does not exist for the architecture, the build says so, and the test is there,
// disabled, so that the summary names it.
#if DISKMODEL_VALGRIND_TEST
#define WHERE_VALGRIND_EXISTS(test) test
#else
#define WHERE_VALGRIND_EXISTS(test) DISABLED_##test
#endif

TEST(Valgrind, WHERE_VALGRIND_EXISTS(FindsNoErrorNoLeakAndNoDescriptorLeftOpen)) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
  // The harness hands on descriptors 0-2 alone, so any other one open at exit is the program's;
  // a log file would be one more, so the log goes to standard error. A child that valgrind forks
  // for a tool reports as it ends, which would mix its counts with the program's: it keeps silent.
  // A library that the caller preloads into every process would count as the program's too
  // (libfaketime holds a descriptor of its own), so the program runs without it; valgrind's
  // files go to the test's folder, whatever the caller's TMPDIR.
  FakeTools tools;
  tools.printListing(kListing);
  tools.printReport(kReport);
  const ProgramRun run = tools.runProgram(
      "exec env -u LD_PRELOAD TMPDIR=\"${PATH%%:*}\" valgrind --error-exitcode=1 --leak-check=full "
      "--show-leak-kinds=all --errors-for-leak-kinds=all --track-fds=yes --child-silent-after-fork=yes "
      "--log-fd=2 --suppressions=" VALGRIND_SUPPRESSIONS " \"$0\" \"$@\"");
  EXPECT_EQ(run.out, reportLine(kModel));
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The total alone: valgrind 3.19 and 3.24 go on "(3 std) at exit.", 3.27 "(3 inherited) at exit.".
  EXPECT_NE(run.err.find("FILE DESCRIPTORS: 3 open ("), std::string::npos) << run.err;
  // Every block is freed, or is the one block the suppressions file explains.
  const bool allFreed = run.err.find("All heap blocks were freed") != std::string::npos;
  const bool noneLeft = run.err.find("still reachable: 0 bytes in 0 blocks") != std::string::npos &&
                        run.err.find("definitely lost: 0 bytes in 0 blocks") != std::string::npos;
  EXPECT_TRUE(allFreed || noneLeft) << run.err;
  EXPECT_NE(run.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << run.err;
}

}  // namespace
