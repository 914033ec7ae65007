#include "tool_pipe.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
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

// Where the program to run is found.
enum class ProgramSearch {
  asNamed,       // the file named, and no other
  onSearchPath,  // through PATH, or /bin/sh's own folders when PATH is unset
};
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

// A pipe that is not started, with the reason in errno, as popen leaves it.
ToolPipe notStarted(int error) {
  errno = error;
  return {};
}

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

// Debian's /bin/sh searches these folders when PATH is unset, and so finds hwinfo there;
// posix_spawnp would search /bin and /usr/bin alone, which hold no system tool.
constexpr std::array<const char*, 6> kDefaultFolders = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                        "/usr/bin",        "/sbin",          "/bin"};

// Tries `file` in each default folder as execvp does: a folder where it is missing is passed
// over, and so is one where it may not be run, which is remembered; any other failure ends the
// search. The candidate is built on the stack, so that a search needs no memory of its own.
int spawnFromDefaultFolders(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[]) {
  if (*file == '\0') {
    return ENOENT;
  }
  int result = ENOENT;
  for (const char* folder : kDefaultFolders) {
    char candidate[PATH_MAX];
    const int length = std::snprintf(candidate, sizeof candidate, "%s/%s", folder, file);
    if (length < 0 || static_cast<size_t>(length) >= sizeof candidate) {
      return ENAMETOOLONG;
    }
    const int error = posix_spawn(pid, candidate, actions, attributes, argv, environ);
    switch (error) {
      case 0:
        return 0;
      case EACCES:
        result = EACCES;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return error;
    }
  }
  return result;
}

// posix_spawn reports a program that cannot be run through its return value. The child gets
// our environment as it is: PATH is looked at, never set.
int spawn(pid_t* pid, const char* file, char* const argv[], ProgramSearch search,
          const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes) {
  if (search == ProgramSearch::asNamed) {
    return posix_spawn(pid, file, actions, attributes, argv, environ);
  }
  // A PATH that is set, even to nothing, is the caller's to choose, and a name with a slash is
  // not searched for.
  if (std::getenv("PATH") != nullptr || std::strchr(file, '/') != nullptr) {
    return posix_spawnp(pid, file, actions, attributes, argv, environ);
  }
  return spawnFromDefaultFolders(pid, file, actions, attributes, argv);
}

// Starts `file` with its standard output on a fresh pipe and returns the reading end, or a
// pipe that is not started. Both ends are close-on-exec from the start, so no tool inherits a
// pipe it should not have; the dup2 onto standard output clears the flag on the child's copy,
// and every descriptor above standard error is closed in the child after it.
ToolPipe spawnWithPipe(const char* file, char* const argv[], ProgramSearch search, ChildSignals signals) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return notStarted(errno);
  }
  Descriptor readEnd(fds[0]);
  Descriptor writeEnd(fds[1]);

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
  const int error = spawn(&pid, file, argv, search, actions.get(), attributes.get());
  // The child holds its own copy now; ours would keep the pipe from ever reaching its end.
  writeEnd.reset();
  if (error != 0) {
    return notStarted(error);
  }
  std::FILE* stream = fdopen(readEnd.get(), "r");
  if (stream == nullptr) {
    const int fdopenError = errno;
    readEnd.reset();
    waitForChild(pid);
    return notStarted(fdopenError);
  }
  readEnd.release();
  // Only this thread reads the stream, so the per-call locking is wasted work.
  __fsetlocking(stream, FSETLOCKING_BYCALLER);
  // glibc's setvbuf ignores the size unless it is given the buffer too. Without one (no memory
  // left, say), the stream keeps its own 4 KiB, which reads the same lines.
  char* buffer = static_cast<char*>(std::malloc(kStreamBufferSize));
  if (buffer != nullptr && setvbuf(stream, buffer, _IOFBF, kStreamBufferSize) != 0) {
    std::free(buffer);
    buffer = nullptr;
  }
  return ToolPipe(stream, pid, buffer);
}

}  // namespace

ToolPipe::ToolPipe(std::FILE* stream, pid_t pid, char* streamBuffer)
    : stream_(stream), pid_(pid), streamBuffer_(streamBuffer) {}

ToolPipe::~ToolPipe() {
  close();
  // getline leaves its buffer to the caller, even after it has returned -1.
  std::free(line_);
}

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
  return spawnWithPipe("/bin/sh", argv, ProgramSearch::asNamed, ChildSignals::asInherited);
}

// cppcheck-suppress passedByValue ; texts go in by value, and the argument vector points into this copy
ToolPipe startProgram(std::string program, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(program.data());
  for (std::string& argument : arguments) {
    // cppcheck-suppress useStlAlgorithm ; one push per argument reads plainer than a transform
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  return spawnWithPipe(program.c_str(), argv.data(), ProgramSearch::onSearchPath, ChildSignals::cleared);
}
