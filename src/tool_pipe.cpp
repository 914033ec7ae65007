#include "tool_pipe.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace {

// glibc gives a pipe stream 4 KiB; a listing can run to gigabytes, so read in larger bites.
constexpr size_t kStreamBufferSize = size_t{64} * 1024;

void waitForChild(pid_t pid) {
  if (pid <= 0) {
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts `file` with its standard output on a fresh pipe and returns the reading end, or a
// pipe that is not started. Both ends are close-on-exec from the start, so no tool inherits a
// pipe it should not have; the dup2 onto standard output clears the flag on the child's copy.
ToolPipe spawnWithPipe(const char* file, bool searchPath, const std::vector<std::string>& arguments,
                       bool defaultSigpipe) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    // cppcheck-suppress useStlAlgorithm ; one push per argument reads plainer than a transform
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  pid_t pid = -1;
  int error = posix_spawn_file_actions_init(&actions);
  if (error == 0) {
    error = posix_spawnattr_init(&attributes);
    if (error == 0) {
      error = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      if (error == 0 && defaultSigpipe) {
        // A tool whose reader has gone must die of SIGPIPE, even when our parent ignored it.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (error == 0) {
          error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        }
      }
      if (error == 0) {
        // posix_spawn reports a program that cannot be run through its return value.
        error = searchPath ? posix_spawnp(&pid, file, &actions, &attributes, argv.data(), environ)
                           : posix_spawn(&pid, file, &actions, &attributes, argv.data(), environ);
      }
      posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ::close(fds[1]);
  if (error != 0) {
    ::close(fds[0]);
    return {};
  }
  std::FILE* stream = fdopen(fds[0], "r");
  if (stream == nullptr) {
    ::close(fds[0]);
    waitForChild(pid);
    return {};
  }
  // Only this thread reads the stream, so the per-call locking is wasted work.
  __fsetlocking(stream, FSETLOCKING_BYCALLER);
  // Should it fail, the stream keeps its own buffer, which reads the same lines.
  static_cast<void>(setvbuf(stream, nullptr, _IOFBF, kStreamBufferSize));
  return ToolPipe(stream, pid);
}

}  // namespace

ToolPipe::ToolPipe(std::FILE* stream, pid_t pid) : stream_(stream), pid_(pid) {}

ToolPipe::ToolPipe(ToolPipe&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)),
      pid_(std::exchange(other.pid_, -1)),
      line_(std::exchange(other.line_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ToolPipe& ToolPipe::operator=(ToolPipe&& other) noexcept {
  if (this != &other) {
    close();
    std::free(line_);
    stream_ = std::exchange(other.stream_, nullptr);
    pid_ = std::exchange(other.pid_, -1);
    line_ = std::exchange(other.line_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ToolPipe::~ToolPipe() {
  close();
  // getline leaves its buffer to the caller, even after it has returned -1.
  std::free(line_);
}

std::optional<std::string_view> ToolPipe::nextLine() {
  if (stream_ == nullptr) {
    return std::nullopt;
  }
  const ssize_t length = getline(&line_, &capacity_, stream_);
  if (length < 0) {
    return std::nullopt;
  }
  const auto size = static_cast<size_t>(length);
  const void* nul = std::memchr(line_, '\0', size);
  return std::string_view(line_,
                          nul == nullptr ? size : static_cast<size_t>(static_cast<const char*>(nul) - line_));
}

void ToolPipe::close() {
  // Close before waiting: a tool blocked on a full pipe ends only once its reader has gone.
  if (stream_ != nullptr) {
    // A read stream has nothing left to lose in closing, so its result changes nothing.
    static_cast<void>(std::fclose(stream_));
    stream_ = nullptr;
  }
  waitForChild(pid_);
  pid_ = -1;
}

ToolPipe startCommandLine(std::string commandLine) {
  return spawnWithPipe("/bin/sh", false, {"sh", "-c", std::move(commandLine)}, false);
}

ToolPipe startProgram(std::string program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  return spawnWithPipe(program.c_str(), true, arguments, true);
}
