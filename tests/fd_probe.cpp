// A stand-in for `hwinfo` or `smartctl` that reports the descriptors it was started with, in the
// place where the program reads a device name or a model. A compiled probe, because a shell
// script holds its own script open on a descriptor of its own.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The descriptors looked at: neither the harness nor the program opens one this high.
constexpr int kHighestLooked = 1024;
// Filled before any constructor runs, so a plain array, which none of them resets.
bool startedWith[kHighestLooked];

// Runs before the constructors of every library, those preloaded into every process included:
// one of them may open a descriptor of its own (libfaketime holds its shared memory), which the
// probe was not started with. The raw system call, as the C library's own set-up may not be done.
void listDescriptorsAtStart(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  for (int fd = 0; fd < kHighestLooked; ++fd) {
    startedWith[fd] = syscall(SYS_fcntl, fd, F_GETFD) != -1;
  }
}

}  // namespace

__attribute__((section(".preinit_array"),
               used)) void (*const kListDescriptorsAtStart)(int, char**, char**) = listDescriptorsAtStart;

int main(int /*argc*/, char** argv) {
  std::string list;
  for (int fd = 0; fd < kHighestLooked; ++fd) {
    if (startedWith[fd]) {
      list += (list.empty() ? "" : " ") + std::to_string(fd);
    }
  }
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash == nullptr ? argv[0] : slash + 1;
  if (name == "hwinfo") {
    std::printf("disk:\n  %s\n", list.c_str());
  } else {
    std::printf("Device Model: %s\n", list.c_str());
  }
  return 0;
}
