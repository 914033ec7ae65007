#include "program_search.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

extern char** environ;

namespace {

// The folders that Debian's /bin/sh (dash) searches when PATH is unset, and where it finds
// hwinfo; bash and busybox have lists of their own.
constexpr std::string_view kShellDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view kPathVariable = "PATH=";

// The reason that a failed search reports, as dash keeps it (find_command and shellexec in its
// exec.c): a missing file or folder (ENOENT, ENOTDIR) leaves the reason kept so far, and any
// other fault replaces it, so the last such fault wins; with none, the name is not found.
int keepReason(int kept, int error) { return error == ENOENT || error == ENOTDIR ? kept : error; }

// A start that fails for lack of resources, the clone's EAGAIN (a process limit) or ENOMEM, ends
// the search with that reason. dash forks once and searches in the child, so a fork that fails
// ends it there with "Cannot fork"; going on would run the next entry's program only because a
// limit passed. posix_spawn gives the same two reasons for an exec that fails in the child, which
// dash's child would pass over, but each is a want of memory or processes that the next
// candidate would meet too. Any other reason is the candidate's own, as the exec's in dash's
// child (E2BIG, ENOEXEC, ETXTBSY, ELOOP...), and the search goes on.
bool endsSearch(int error) { return error == EAGAIN || error == ENOMEM; }

// Starts one candidate. One that is missing, and one that is not a regular file (a folder named
// like the tool, which exec refuses with EACCES), fail as exec would fail them but without a
// child: a start that fails costs a process, and most entries of a PATH lack the tool. Any other
// fault is left to the start to report.
int spawnCandidate(pid_t* pid, const char* candidate, const posix_spawn_file_actions_t* actions,
                   const posix_spawnattr_t* attributes, char* const argv[]) {
  struct stat status = {};
  if (stat(candidate, &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return errno;
    }
  } else if (!S_ISREG(status.st_mode)) {
    return EACCES;
  }
  return posix_spawn(pid, candidate, actions, attributes, argv, environ);
}

// The search path: the value of the environment's last PATH=, as the shells take it (each sets
// its variables from the environment in order, so a later one wins), or dash's folders.
std::string_view findSearchPath(const char* const* environment) {
  std::optional<std::string_view> path;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (variable.substr(0, kPathVariable.size()) == kPathVariable) {
      path = variable.substr(kPathVariable.size());
    }
  }
  return path.value_or(kShellDefaultPath);
}

}  // namespace

SearchCandidates::SearchCandidates(const char* const* environment, std::string_view name)
    : rest_(findSearchPath(environment)), name_(name), done_(name.empty()) {}

const char* SearchCandidates::next() {
  if (done_) {
    return nullptr;
  }
  const size_t colon = rest_.find(':');
  const std::string_view folder = rest_.substr(0, colon);
  if (colon == std::string_view::npos) {
    done_ = true;
  } else {
    rest_.remove_prefix(colon + 1);
  }
  // A path that does not fit is never shortened: the kernel would refuse it whole.
  const size_t slash = folder.empty() ? 0 : 1;
  const size_t length = folder.size() + slash + name_.size();
  if (length >= sizeof path_) {
    return "";
  }
  std::memcpy(path_, folder.data(), folder.size());
  std::memcpy(path_ + folder.size(), "/", slash);
  std::memcpy(path_ + folder.size() + slash, name_.data(), name_.size());
  path_[length] = '\0';
  return path_;
}

// glibc's posix_spawnp parts from the shell at the edges: it runs ./file after an entry too long
// for a path, and ends its search at the first candidate that fails for a reason other than a
// missing file or no permission. Here every candidate that cannot be started is passed over, as
// the shell passes it over, but for a start that no candidate could make.
int spawnFromSearchPath(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attributes, char* const argv[]) {
  if (std::strchr(file, '/') != nullptr) {
    return posix_spawn(pid, file, actions, attributes, argv, environ);
  }
  int reason = ENOENT;
  SearchCandidates candidates(environ, file);
  while (const char* candidate = candidates.next()) {
    const int error =
        *candidate == '\0' ? ENAMETOOLONG : spawnCandidate(pid, candidate, actions, attributes, argv);
    if (error == 0 || endsSearch(error)) {
      return error;
    }
    reason = keepReason(reason, error);
  }
  return reason;
}
