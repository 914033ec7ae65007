#include "program_search.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// The folders that Debian's /bin/sh (dash) searches when PATH is unset, and where it finds
// hwinfo; bash and busybox have lists of their own.
constexpr const char* kShellDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// How much a reason for a failed start says, as a shell weighs it: a candidate that is missing
// says least, one that is there and may not be run says most, and any other fault lies between.
int weighReason(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return 0;
    case EACCES:
      return 2;
    default:
      return 1;
  }
}

// Writes the candidate for one PATH entry: the file in that folder, or the file alone (the current
// folder) for an empty entry. A path that does not fit is never shortened.
bool composeCandidate(char (&candidate)[PATH_MAX], const char* folder, size_t folderLength, const char* file,
                      size_t fileLength) {
  const size_t slashLength = folderLength == 0 ? 0 : 1;
  if (folderLength + slashLength + fileLength >= sizeof candidate) {
    return false;
  }
  std::memcpy(candidate, folder, folderLength);
  std::memcpy(candidate + folderLength, "/", slashLength);
  std::memcpy(candidate + folderLength + slashLength, file, fileLength + 1);
  return true;
}

// Starts one candidate. One that is not there says so without a child: a start that fails costs
// a process, and most entries of a PATH lack the tool.
int spawnCandidate(pid_t* pid, const char* candidate, const posix_spawn_file_actions_t* actions,
                   const posix_spawnattr_t* attributes, char* const argv[]) {
  struct stat status = {};
  if (stat(candidate, &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return errno;
  }
  return posix_spawn(pid, candidate, actions, attributes, argv, environ);
}

}  // namespace

// glibc's posix_spawnp parts from the shell at the edges: it runs ./file after an entry too long
// for a path, and ends its search at the first candidate that fails for a reason other than a
// missing file or no permission. Here every candidate that cannot be started is passed over, as
// the shell passes it over. The candidate lives on the stack: the search allocates nothing.
int spawnFromSearchPath(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attributes, char* const argv[]) {
  if (std::strchr(file, '/') != nullptr) {
    return posix_spawn(pid, file, actions, attributes, argv, environ);
  }
  if (*file == '\0') {
    return ENOENT;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) {
    path = kShellDefaultPath;
  }
  const size_t fileLength = std::strlen(file);
  int reason = ENOENT;
  const char* entry = path;
  for (;;) {
    const char* entryEnd = strchrnul(entry, ':');
    char candidate[PATH_MAX];
    const int error =
        composeCandidate(candidate, entry, static_cast<size_t>(entryEnd - entry), file, fileLength)
            ? spawnCandidate(pid, candidate, actions, attributes, argv)
            : ENAMETOOLONG;
    if (error == 0) {
      return 0;
    }
    if (weighReason(error) > weighReason(reason)) {
      reason = error;
    }
    if (*entryEnd == '\0') {
      return reason;
    }
    entry = entryEnd + 1;
  }
}
