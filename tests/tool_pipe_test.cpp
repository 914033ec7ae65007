// ToolPipe against real child processes: /bin/sh and a few coreutils stand in for the tools.
#include "tool_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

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

TEST(ToolPipeProgram, ProgramThatCannotBeRunIsAFailedStart) {
  char folder[] = "/tmp/diskmodel-pipe-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string notExecutable = folder + "/plain"s;
  std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
  const std::string noInterpreter = folder + "/garbage"s;
  std::ofstream(noInterpreter) << "\x7f"
                                  "ELF garbage\n";
  chmod(noInterpreter.c_str(), 0755);

  for (const std::string& program : {"no-such-tool-for-diskmodel-tests"s, notExecutable, noInterpreter}) {
    ToolPipe pipe = startProgram(program, {});
    EXPECT_FALSE(pipe.isStarted()) << program;
    EXPECT_EQ(pipe.nextLine(), std::nullopt);
    pipe.close();
  }
  unlink(notExecutable.c_str());
  unlink(noInterpreter.c_str());
  rmdir(folder);
}

}  // namespace
