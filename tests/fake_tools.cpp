/*
 * Runs the built program under `/bin/sh` with shell scripts standing in for its tools, and
 * collects its output, errors and exit status for the tests to compare. The scripts, the bytes
 * they print and the arguments they record all live in one temporary folder, which a FakeTools
 * owns from construction to destruction. So a test writes its tools first, runs the program next,
 * and reads the records while the object still exists.
 */
#include "fake_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

std::string reportLine(const std::string& model) { return "Hello World!\nModel: " + model + "\n"; }

std::string lookupArgumentsFor(const std::string& device) {
  // The one place the suites name the lookup's options, but for the tests about these arguments,
  // which spell them out; oracle_test.cpp holds the program's against the scripts' oracle.
  const std::string options = "[-a]";
  // For "/dev/sda" this gives "[-a][/dev/sda]", the form in which the recording script writes its
  // arguments.
  return device.empty() ? options : options + "[" + device + "]";
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as empty, without an error; the argument records of a tool
  // that never ran rely on this.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> fileNamesIn(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    // The name must be longer than the suffix, so a file named exactly like the suffix is left out
    // rather than returned as an empty name.
    if (entry.is_regular_file() && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed when this statement ends, so a script written here is no longer
  // open for writing when it is run; exec would refuse it with ETXTBSY.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string makeTemporaryFolder() {
  // As glibc's own temporary files do, a TMPDIR that is unset, empty or no folder to write in
  // gives way to /tmp. The folder goes into PATH and into scripts that change folder, so a
  // relative TMPDIR is made absolute, and through a symbolic link resolved.
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ignored;
  const bool usable = tmp != nullptr && *tmp != '\0' && access(tmp, W_OK | X_OK) == 0 &&
                      std::filesystem::is_directory(tmp, ignored);
  std::string pattern = std::string(usable ? tmp : "/tmp") + "/diskmodel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    return "";
  }
  char* resolved = realpath(pattern.c_str(), nullptr);
  const std::string folder = resolved != nullptr ? resolved : "";
  std::free(resolved);
  return folder;
}

FakeTools::FakeTools() : folder_(makeTemporaryFolder()) {
  if (folder_.empty()) {
    throw std::runtime_error("no temporary folder could be made");
  }
}

FakeTools::~FakeTools() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(folder_, ignored);
}

void FakeTools::writeTool(const std::string& name, const std::string& script, unsigned mode) {
  const std::string path = folder_ + "/" + name;
  writeFile(path, "#!/bin/sh\n" + script);
  // A new file gets no execute permission from the stream, and chmod, unlike file creation, is not
  // subject to the umask.
  chmod(path.c_str(), mode);
}

void FakeTools::writeRecordingTool(const std::string& name, const std::string& argumentsFile,
                                   const std::string& script) {
  // The record is written before the script body, so it exists even when the body kills itself.
  // Each start truncates it, which leaves the arguments of the last run alone.
  writeTool(name,
            "for a; do printf '[%s]' \"$a\"; done > \"" + folder_ + "/" + argumentsFile + "\"\n" + script);
}

void FakeTools::printListing(const std::string& listing) {
  writeFile(folder_ + "/listing", listing);
  // The bytes go through a file, so they need no shell quoting, and a prefix may still replace
  // them before the program starts.
  writeRecordingTool("hwinfo", "listing-arguments", "exec cat \"" + folder_ + "/listing\"\n");
}

void FakeTools::printReport(const std::string& report) {
  writeFile(folder_ + "/report", report);
  writeLookup("exec cat \"" + folder_ + "/report\"\n");
}

void FakeTools::writeLookup(const std::string& script) {
  writeRecordingTool("smartctl", "lookup-arguments", script);
}

std::string FakeTools::listingArguments() const { return readFile(folder_ + "/listing-arguments"); }

std::string FakeTools::lookupArguments() const { return readFile(folder_ + "/lookup-arguments"); }

void expectRun(const ProgramRun& run, const std::string& out, int exitStatus, const std::string& err,
               const char* callerFile, int callerLine) {
  const testing::ScopedTrace caller(callerFile, callerLine, "the run checked here");
  // Past a few pages the outputs are compared, not printed: a failure must not dump a hundred
  // megabytes into the test log.
  constexpr size_t kPrintedOutputLimit = 16 * 1024;
  if (run.out.size() <= kPrintedOutputLimit && out.size() <= kPrintedOutputLimit) {
    EXPECT_EQ(run.out, out) << "the program's standard output";
  } else {
    // When one output is the beginning of the other, the difference is reported at the shorter
    // one's length: 5 bytes against 8 gives byte 5.
    const size_t common = std::min(run.out.size(), out.size());
    const auto difference =
        std::mismatch(run.out.begin(), run.out.begin() + static_cast<std::ptrdiff_t>(common), out.begin());
    EXPECT_TRUE(run.out == out) << "the program's standard output: " << run.out.size() << " bytes where "
                                << out.size() << " were expected, the first difference at byte "
                                << (difference.first - run.out.begin());
  }
  EXPECT_EQ(run.exitStatus, exitStatus) << "the program's exit status (-1: it did not exit normally)";
  EXPECT_EQ(run.err, err) << "the program's standard error";
}

std::string drain(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

ProgramRun FakeTools::runProgram(const std::string& prefix, const std::vector<std::string>& arguments) const {
  // The caller's own PATH is dropped below, so this entry is the only one. The system folders
  // after the fakes supply commands such as cat.
  std::vector<std::string> environment{"PATH=" + folder_ + ":/usr/bin:/bin"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "PATH=", 5) != 0) {
      environment.emplace_back(*entry);
    }
  }
  // After `-c` and the script, sh takes the next argument as $0, here the program, and the rest as
  // "$@". The exec makes the program take over the shell's process, so the status waited for is
  // its own, unless the prefix arranges otherwise.
  std::vector<std::string> argv{"sh", "-c", prefix + "\nexec \"$0\" \"$@\"", DISKMODEL_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  std::vector<char*> argvPointers;
  for (std::string& text : argv) {
    // These pointers lead into the strings' own storage, so neither vector of strings may change
    // until the spawn.
    argvPointers.push_back(text.data());
  }
  argvPointers.push_back(nullptr);
  std::vector<char*> environmentPointers;
  for (std::string& text : environment) {
    environmentPointers.push_back(text.data());
  }
  environmentPointers.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return {};
  }
  const std::string errPath = folder_ + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they are added: this copy must come before the closing of
  // descriptors from 3 up, which takes the pipe's original end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Standard error goes to a file because only one pipe is drained below; a second pipe could fill
  // up and block the program while nobody reads it.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Whatever the test runner left open must not reach the program and its tools.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, "/bin/sh", &actions, nullptr, argvPointers.data(), environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // With this copy of the writing end still open, drain would never see the end of the output.
  close(out[1]);
  ProgramRun run;
  if (error != 0) {
    close(out[0]);
    return run;
  }
  // Draining comes before waiting, since a program with more output than the pipe holds cannot
  // exit until it is read.
  run.out = drain(out[0]);
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = readFile(errPath);
  return run;
}
