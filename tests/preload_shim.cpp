// Preloaded into the built program by the fault tests, for faults that no fake tool can cause
// and states that no tool can see. In the program alone (its children load it too):
// DISKMODEL_FAIL_FDOPEN=N makes its Nth fdopen fail for want of memory,
// DISKMODEL_FAIL_NEW=N:SIZE makes its Nth operator new of SIZE bytes throw std::bad_alloc,
// DISKMODEL_FAIL_POSIX_SPAWN=N makes its Nth posix_spawn fail with EAGAIN, as a process limit
// that allows N - 1 children (N:ERRNO, with that errno value instead), and
// DISKMODEL_MARK_STARTS=TEXT writes TEXT to standard error as it starts each tool, so that the
// tool's place among what was written shows, and
// DISKMODEL_DESCRIPTORS_AT_EXIT=FILE writes the descriptors that it holds at exit to FILE.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace {

bool isTheProgram() { return std::strcmp(program_invocation_short_name, "diskmodel") == 0; }

using Fdopen = std::FILE* (*)(int, const char*);
using New = void* (*)(std::size_t);
using PosixSpawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                           char* const[], char* const[]);

// Whether this allocation is the one DISKMODEL_FAIL_NEW asks to fail.
bool isFailingNew(std::size_t size) {
  static int calls = 0;
  const char* failing = std::getenv("DISKMODEL_FAIL_NEW");
  const char* colon = failing != nullptr ? std::strchr(failing, ':') : nullptr;
  if (colon == nullptr || !isTheProgram() || std::strtoul(colon + 1, nullptr, 10) != size) {
    return false;
  }
  return ++calls == std::atoi(failing);
}

// operator new(std::size_t) as the C++ ABI mangles it: std::size_t is unsigned long ("m") on
// 64-bit Linux, but unsigned int ("j") on i386 and armhf, whose libstdc++ has no _Znwm. Looking up
// the wrong name gives a null pointer, and every allocation of the program a jump to address 0.
constexpr const char* kNewSymbol = std::is_same_v<std::size_t, unsigned long> ? "_Znwm" : "_Znwj";
static_assert(std::is_same_v<std::size_t, unsigned long> || std::is_same_v<std::size_t, unsigned int>,
              "std::size_t is neither unsigned long nor unsigned int: kNewSymbol needs its mangling");

}  // namespace

void* operator new(std::size_t size) {
  if (isFailingNew(size)) {
    throw std::bad_alloc();
  }
  static const auto next = reinterpret_cast<New>(dlsym(RTLD_NEXT, kNewSymbol));
  return next(size);
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  const char* mark = std::getenv("DISKMODEL_MARK_STARTS");
  if (mark != nullptr && isTheProgram()) {
    static_cast<void>(write(STDERR_FILENO, mark, std::strlen(mark)));
  }
  static int calls = 0;
  const char* failing = std::getenv("DISKMODEL_FAIL_POSIX_SPAWN");
  if (failing != nullptr && isTheProgram() && ++calls == std::atoi(failing)) {
    const char* colon = std::strchr(failing, ':');
    return colon != nullptr ? std::atoi(colon + 1) : EAGAIN;
  }
  static const auto next = reinterpret_cast<PosixSpawn>(dlsym(RTLD_NEXT, "posix_spawn"));
  return next(pid, path, actions, attributes, argv, envp);
}

extern "C" std::FILE* fdopen(int fd, const char* mode) {
  static int calls = 0;
  const char* failing = std::getenv("DISKMODEL_FAIL_FDOPEN");
  if (failing != nullptr && isTheProgram() && ++calls == std::atoi(failing)) {
    errno = ENOMEM;
    return nullptr;
  }
  const auto next = reinterpret_cast<Fdopen>(dlsym(RTLD_NEXT, "fdopen"));
  return next(fd, mode);
}

__attribute__((destructor)) static void writeDescriptorsAtExit() {
  const char* file = std::getenv("DISKMODEL_DESCRIPTORS_AT_EXIT");
  if (file == nullptr || !isTheProgram()) {
    return;
  }
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return;
  }
  std::string list;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(dir)) {
      list += (list.empty() ? "" : " ") + std::string(entry->d_name);
    }
  }
  closedir(dir);
  const int out = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) {
    list += "\n";
    static_cast<void>(write(out, list.data(), list.size()));
    close(out);
  }
}
