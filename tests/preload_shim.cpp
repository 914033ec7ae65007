// Preloaded into the built program by the fault tests, for faults that no fake tool can cause
// and states that no tool can see. In the program alone (its children load it too):
// DISKMODEL_FAIL_FDOPEN=N makes its Nth fdopen fail for want of memory, and
// DISKMODEL_DESCRIPTORS_AT_EXIT=FILE writes the descriptors that it holds at exit to FILE.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool isTheProgram() { return std::strcmp(program_invocation_short_name, "diskmodel") == 0; }

using Fdopen = std::FILE* (*)(int, const char*);

}  // namespace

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
