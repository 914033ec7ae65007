// A stand-in for `hwinfo` or `smartctl` that reports the descriptors it was started with, in the
// place where the program reads a device name or a model. A compiled probe, because a shell
// script holds its own script open on a descriptor of its own.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

int main(int /*argc*/, char** argv) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 1;
  }
  std::set<int> fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      fds.insert(std::atoi(entry->d_name));
    }
  }
  fds.erase(dirfd(dir));
  closedir(dir);

  std::string list;
  for (const int fd : fds) {
    list += (list.empty() ? "" : " ") + std::to_string(fd);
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
