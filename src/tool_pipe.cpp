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

#include "program_search.h"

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

// The signal state that the child starts with.
enum class ChildSignals {
  asInherited,  // the caller's mask and dispositions, as popen leaves them
  cleared,      // nothing blocked and SIGPIPE at its default action; other dispositions inherited
};

// Owns one posix_spawn object from its init on, so that every return destroys what was made.
template <typename Object, int (*initialize)(Object*), int (*destroy)(Object*)>
class SpawnObject {
 public:
  SpawnObject() : initError_(initialize(&object_)) {}
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (initError_ == 0) {
      destroy(&object_);
    }
  }

  int initError() const { return initError_; }
  Object* get() { return &object_; }

 private:
  Object object_{};
  int initError_;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Owns one stream until it is handed on.
class Stream {
 public:
  explicit Stream(std::FILE* stream) : stream_(stream) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (stream_ != nullptr) {
      static_cast<void>(std::fclose(stream_));
    }
  }

  std::FILE* get() const { return stream_; }
  std::FILE* release() { return std::exchange(stream_, nullptr); }

 private:
  std::FILE* stream_;
};

// Owns one descriptor until it is closed or handed on.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }

 private:
  int fd_;
};

// A pipe whose tool was not started, which keeps the reason: errno would be changed by the
// owners' destructors that run after the return.
ToolPipe notStarted(int error) { return ToolPipe(error); }

// A tool whose reader has gone must die of SIGPIPE, even when our caller ignored or blocked it.
int clearSignals(posix_spawnattr_t* attributes) {
  sigset_t signals;
  sigemptyset(&signals);
  if (int error = posix_spawnattr_setsigmask(attributes, &signals)) {
    return error;
  }
  sigaddset(&signals, SIGPIPE);
  if (int error = posix_spawnattr_setsigdefault(attributes, &signals)) {
    return error;
  }
  return posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Starts `file` (found as /bin/sh finds it, or as named when it holds a slash) with its standard
// output on a fresh pipe and returns the reading end, or a pipe that is not started. Both ends
// are close-on-exec from the start, so no tool inherits a pipe it should not have; the dup2 onto
// standard output clears the flag on the child's copy, and every descriptor above standard error
// is closed in the child after it.
ToolPipe spawnWithPipe(const char* file, char* const argv[], ChildSignals signals) {
  // No descriptor until pipe2 gives two: nothing below may take what the stack held for one.
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return notStarted(errno);
  }
  Descriptor readEnd(fds[0]);
  Descriptor writeEnd(fds[1]);
  // The stream is made before the tool starts, as musl's popen makes it, so that a stream that
  // cannot be made leaves no tool running without its reader.
  Stream stream(fdopen(readEnd.get(), "r"));
  if (stream.get() == nullptr) {
    return notStarted(errno);
  }
  readEnd.release();

  FileActions actions;
  if (int error = actions.initError()) {
    return notStarted(error);
  }
  if (int error = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO)) {
    return notStarted(error);
  }
  // Whatever our caller left open without close-on-exec is the caller's, not the tool's.
  if (int error = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) {
    return notStarted(error);
  }
  SpawnAttributes attributes;
  if (int error = attributes.initError()) {
    return notStarted(error);
  }
  if (signals == ChildSignals::cleared) {
    if (int error = clearSignals(attributes.get())) {
      return notStarted(error);
    }
  }
  pid_t pid = -1;
  // posix_spawn reports a program that cannot be run through its return value. The child gets
  // our environment as it is: PATH is looked at, never set.
  const int error = spawnFromSearchPath(&pid, file, actions.get(), attributes.get(), argv);
  // The child holds its own copy now; ours would keep the pipe from ever reaching its end.
  writeEnd.reset();
  if (error != 0) {
    return notStarted(error);
  }
  // Only this thread reads the stream, so the per-call locking is wasted work.
  __fsetlocking(stream.get(), FSETLOCKING_BYCALLER);
  // glibc's setvbuf ignores the size unless it is given the buffer too. Without one (no memory
  // left, say), the stream keeps its own 4 KiB, which reads the same lines.
  char* buffer = static_cast<char*>(std::malloc(kStreamBufferSize));
  if (buffer != nullptr && setvbuf(stream.get(), buffer, _IOFBF, kStreamBufferSize) != 0) {
    std::free(buffer);
    buffer = nullptr;
  }
  return ToolPipe(stream.release(), pid, buffer);
}

}  // namespace

ToolPipe::ToolPipe(std::FILE* stream, pid_t pid, char* streamBuffer)
    : stream_(stream), pid_(pid), streamBuffer_(streamBuffer) {}

ToolPipe::~ToolPipe() { close(); }

std::optional<std::string_view> ToolPipe::nextLine() {
  if (stream_ == nullptr) {
    return std::nullopt;
  }
  // -1 is the end of the output, a read error, or a line too long for the memory left (ENOMEM):
  // each of them ends the output.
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
  // The stream read into this buffer up to its fclose.
  std::free(streamBuffer_);
  streamBuffer_ = nullptr;
  // getline leaves its buffer to the caller, even after it has returned -1; a line as long as a
  // whole listing must not be held while the next tool runs.
  std::free(line_);
  line_ = nullptr;
  capacity_ = 0;
  waitForChild(pid_);
  pid_ = -1;
}

ToolPipe startCommandLine(const char* commandLine) {
  // The shell and the listing get the caller's signal mask and dispositions, as popen gives
  // them: a caller that ignores SIGHUP (nohup) or SIGINT for what it starts keeps that, and the
  // listing is read to its end, so nothing relies on SIGPIPE to stop it.
  char shell[] = "sh";
  char option[] = "-c";
  char* const argv[] = {shell, option, const_cast<char*>(commandLine), nullptr};
  return spawnWithPipe("/bin/sh", argv, ChildSignals::asInherited);
}

// cppcheck-suppress passedByValue ; texts go in by value, and the argument vector points into this copy
ToolPipe startProgram(std::string program, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(program.data());
  // cppcheck-suppress constVariableReference ; the vector holds char*, which a const string's data() is not
  for (std::string& argument : arguments) {
    // cppcheck-suppress useStlAlgorithm ; one push per argument reads plainer than a transform
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  return spawnWithPipe(program.c_str(), argv.data(), ChildSignals::cleared);
}
