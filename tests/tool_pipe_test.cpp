// ToolPipe against real child processes: /bin/sh and a few coreutils stand in for the tools.
#include "tool_pipe.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "named_rows.h"

extern char** environ;

namespace {

// The tools that these tests start by name are the system's. The caller's PATH has no part in
// them: an entry of it that this user may not search makes a missing tool's start fail with
// EACCES, rightly, where the tests expect ENOENT.
class SystemPath : public testing::Environment {
 public:
  void SetUp() override { setenv("PATH", "/usr/bin:/bin", 1); }
};
const testing::Environment* const kSystemPath = testing::AddGlobalTestEnvironment(new SystemPath);

std::vector<std::string> readAll(ToolPipe& pipe) {
  std::vector<std::string> lines;
  while (const auto line = pipe.nextLine()) {
    lines.emplace_back(*line);
  }
  pipe.close();
  return lines;
}

std::vector<std::string> linesOf(const std::string& commandLine) {
  ToolPipe pipe = startCommandLine(commandLine.c_str());
  EXPECT_TRUE(pipe.isStarted());
  return readAll(pipe);
}

using Lines = std::vector<std::string>;

TEST(ToolPipeCommandLine, EmptyOutputDeliversNoLine) { EXPECT_EQ(linesOf("true"), Lines{}); }

TEST(ToolPipeCommandLine, LastLineWithoutLineFeedIsDeliveredWithoutOne) {
  EXPECT_EQ(linesOf("printf 'a\\nb'"), (Lines{"a\n", "b"}));
}

TEST(ToolPipeCommandLine, LongLinesAreDeliveredWhole) {
  // Far past the stream buffer and the pipe's capacity, with and without a final line feed.
  const std::string longLine(300000, 'x');
  EXPECT_EQ(linesOf("head -c 300000 /dev/zero | tr '\\0' x; echo; echo end"),
            (Lines{longLine + "\n", "end\n"}));
  EXPECT_EQ(linesOf("head -c 300000 /dev/zero | tr '\\0' x"), Lines{longLine});
}

TEST(ToolPipeCommandLine, NulByteCutsTheLineAndTheNextLineStartsAfterTheLineFeed) {
  EXPECT_EQ(linesOf("printf 'ab\\000cd\\nef\\n\\000\\n'"), (Lines{"ab", "ef\n", ""}));
}

TEST(ToolPipeCommandLine, BytesAreNotConverted) {
  EXPECT_EQ(linesOf("printf 'a\\r\\n\\241\\244\\377\\n'"), (Lines{"a\r\n", "\xa1\xa4\xff\n"}));
}

TEST(ToolPipeCommandLine, RunsThroughTheShell) {
  EXPECT_EQ(linesOf("echo one | tr o O; echo $((1 + 2))"), (Lines{"One\n", "3\n"}));
}

TEST(ToolPipeCommandLine, MissingCommandStartsAndDeliversNoLine) {
  EXPECT_EQ(linesOf("exec 2>/dev/null; no-such-tool-for-diskmodel-tests"), Lines{});
}

TEST(ToolPipe, ClosingWhileTheToolStillWritesEndsIt) {
  // `yes` never stops by itself: close must end the reading side before it waits, or it hangs.
  ToolPipe pipe = startProgram("yes", {"y"});
  ASSERT_TRUE(pipe.isStarted());
  EXPECT_EQ(pipe.nextLine(), "y\n");
  pipe.close();
  EXPECT_FALSE(pipe.isStarted());
  EXPECT_EQ(pipe.nextLine(), std::nullopt);
  pipe.close();
}

TEST(ToolPipe, DestructorClosesAndWaits) {
  pid_t child = -1;
  {
    ToolPipe pipe = startCommandLine("echo $$; exec yes");
    const auto line = pipe.nextLine();
    ASSERT_TRUE(line.has_value());
    child = static_cast<pid_t>(std::stol(std::string(*line)));
  }
  // The child has been reaped: no process of that id is left, not even a zombie.
  EXPECT_NE(kill(child, 0), 0);
}

TEST(ToolPipeProgram, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  ToolPipe pipe = startProgram("printf", {"[%s]\\n", "a b", "$(id)", ";", "'\"", "-x", ""});
  ASSERT_TRUE(pipe.isStarted());
  EXPECT_EQ(readAll(pipe), (Lines{"[a b]\n", "[$(id)]\n", "[;]\n", "['\"]\n", "[-x]\n", "[]\n"}));
}

// How many descriptors this process holds.
size_t countOpenDescriptors() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

// A program that cannot be run: its file's bytes and mode (none for a missing program), and the
// reason the start gives.
struct UnrunnableCase {
  std::string name;
  std::string contents;
  mode_t mode;
  int error;
};

class UnrunnableProgram : public testing::TestWithParam<UnrunnableCase> {};

TEST_P(UnrunnableProgram, IsAFailedStartThatLeavesNothingOpen) {
  const UnrunnableCase& c = GetParam();
  const std::string folder = makeTemporaryFolder();
  ASSERT_FALSE(folder.empty());
  const std::string program = folder + "/tool";
  if (!c.contents.empty()) {
    std::ofstream(program) << c.contents;
    ASSERT_EQ(chmod(program.c_str(), c.mode), 0);
  }
  const size_t descriptorsBefore = countOpenDescriptors();
  ToolPipe pipe = startProgram(program, {});
  EXPECT_EQ(pipe.startError(), c.error);
  EXPECT_FALSE(pipe.isStarted());
  EXPECT_EQ(pipe.nextLine(), std::nullopt);
  pipe.close();
  // Neither end of the pipe made for the tool is left behind.
  EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
  unlink(program.c_str());
  rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(ToolPipeProgram, UnrunnableProgram,
                         testing::Values(UnrunnableCase{"Missing", "", 0, ENOENT},
                                         UnrunnableCase{"NotExecutable", "#!/bin/sh\necho hi\n", 0644,
                                                        EACCES},
                                         UnrunnableCase{"NotAProgram",
                                                        "\x7f"
                                                        "ELF garbage\n",
                                                        0755, ENOEXEC}),
                         nameRow<UnrunnableCase>);

// Starts a tool both ways, with what pipe2 needs taken away.
struct StartCase {
  std::string name;
  ToolPipe (*start)();
};

class WithoutDescriptors : public testing::TestWithParam<StartCase> {};

TEST_P(WithoutDescriptors, PipeThatCannotBeMadeIsAFailedStartWithItsReason) {
  // With no descriptor allowed, pipe2 fails with EMFILE, and the start must end there: going on
  // would take whatever the array held for the pipe's ends.
  const size_t descriptorsBefore = countOpenDescriptors();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  ToolPipe pipe = GetParam().start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(pipe.startError(), EMFILE) << std::strerror(pipe.startError());
  EXPECT_FALSE(pipe.isStarted());
  pipe.close();
  EXPECT_EQ(countOpenDescriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(ToolPipe, WithoutDescriptors,
                         testing::Values(StartCase{"CommandLine", [] { return startCommandLine("true"); }},
                                         StartCase{"Program", [] { return startProgram("true", {}); }}),
                         nameRow<StartCase>);

TEST(ToolPipeProgram, MissingProgramIsSearchedOnThePath) {
  ToolPipe pipe = startProgram("no-such-tool-for-diskmodel-tests", {});
  EXPECT_EQ(pipe.startError(), ENOENT);
  EXPECT_FALSE(pipe.isStarted());
}

// A search of PATH in which no entry gives a tool that can be started, and the reason that the
// start gives: the one dash gives, that of the last fault other than a missing file or folder.
struct FailedSearchCase {
  std::string name;
  std::vector<std::string> entries;  // "missing", "denied", "loop", "folder", "file", or a path
  int error;
};

class FailedSearch : public testing::TestWithParam<FailedSearchCase> {};

TEST_P(FailedSearch, GivesTheReasonDashGives) {
  // In "missing" there is no tool, in "denied" it may not be run, in "loop" it is a symbolic link
  // to itself and in "folder" a folder; "file" is a file where a folder should be.
  const std::string base = makeTemporaryFolder();
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(mkdir((base + "/missing").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/denied").c_str(), 0755), 0);
  std::ofstream(base + "/denied/tool") << "#!/bin/sh\n";
  ASSERT_EQ(mkdir((base + "/loop").c_str(), 0755), 0);
  ASSERT_EQ(symlink("tool", (base + "/loop/tool").c_str()), 0);
  ASSERT_EQ(mkdir((base + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/folder/tool").c_str(), 0755), 0);
  std::ofstream(base + "/file") << "";
  std::string path;
  for (const std::string& entry : GetParam().entries) {
    path += (path.empty() ? "" : ":") + (entry[0] == '/' ? entry : base + "/" + entry);
  }
  const std::string savedPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", path.c_str(), 1);
  ToolPipe pipe = startProgram("tool", {});
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(pipe.startError(), GetParam().error) << std::strerror(pipe.startError());
  EXPECT_FALSE(pipe.isStarted());
  std::filesystem::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(
    ToolPipeProgram, FailedSearch,
    testing::Values(FailedSearchCase{"NotFoundAnywhere", {"missing", "missing"}, ENOENT},
                    FailedSearchCase{"NoPermissionBeforeNotFound", {"denied", "missing"}, EACCES},
                    FailedSearchCase{"NotFoundBeforeNoPermission", {"missing", "denied"}, EACCES},
                    FailedSearchCase{"AnotherFaultBeforeNoPermission", {"loop", "denied"}, EACCES},
                    FailedSearchCase{"AnotherFaultBetweenNotFound", {"missing", "loop", "missing"}, ELOOP},
                    // The last fault wins, whatever it is.
                    FailedSearchCase{"NoPermissionBeforeAnotherFault", {"denied", "loop"}, ELOOP},
                    FailedSearchCase{"FolderNamedLikeTheTool", {"missing", "folder", "missing"}, EACCES},
                    FailedSearchCase{"AnotherFaultBeforeAFolder", {"loop", "folder"}, EACCES},
                    // A file in place of a folder is a missing folder, as a missing file is.
                    FailedSearchCase{"FileInPlaceOfAFolderAlone", {"file"}, ENOENT},
                    FailedSearchCase{"NoPermissionBeforeAFileInPlaceOfAFolder", {"denied", "file"}, EACCES},
                    // With "/tool" and its NUL, PATH_MAX bytes, then one byte more.
                    FailedSearchCase{"CandidateThatJustFits", {std::string(4090, '/')}, ENOENT},
                    FailedSearchCase{"CandidateOneByteTooLong", {std::string(4091, '/')}, ENAMETOOLONG}),
    nameRow<FailedSearchCase>);

TEST(ToolPipe, ClosingWaitsForItsOwnToolAlone) {
  // A child of ours that has nothing to do with any pipe has ended, and is left unreaped.
  char name[] = "true";
  char* const argv[] = {name, nullptr};
  pid_t other = -1;
  ASSERT_EQ(posix_spawnp(&other, name, nullptr, nullptr, argv, environ), 0);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &ended, WEXITED | WNOWAIT), 0);

  // Pipes that have no tool of their own to wait for: never started, failed to start, and
  // closed already.
  ToolPipe neverStarted;
  neverStarted.close();
  ToolPipe failed = startProgram("no-such-tool-for-diskmodel-tests", {});
  failed.close();
  ToolPipe finished = startProgram("true", {});
  ASSERT_TRUE(finished.isStarted());
  finished.close();
  finished.close();

  int status = -1;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), other) << "another pipe's close reaped it";
}

}  // namespace
