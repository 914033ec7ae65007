#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <climits>
#include <string_view>

/// The places where /bin/sh looks for a name without a slash, made one at a time as dash makes
/// them: the name in each entry of the environment's PATH, or of dash's own folders when PATH is
/// unset; an empty entry is the current folder. It starts nothing and allocates nothing.
class SearchCandidates {
 public:
  SearchCandidates(const char* const* environment, std::string_view name);

  /// The next place, valid until the next call: its path, or "" when that path is longer than
  /// the kernel takes (it refuses it with ENAMETOOLONG); nullptr once every entry has been given.
  /// An empty name names no file, and gives none.
  const char* next();

 private:
  std::string_view rest_;  // the entries not given yet
  std::string_view name_;
  bool done_;
  char path_[PATH_MAX] = {};
};

/// Starts `file` as posix_spawn does, with our environment, found where /bin/sh would find it: in
/// each candidate in turn; a name with a slash is run as named. Returns 0, or the reason dash
/// would give for a name that no candidate could start.
int spawnFromSearchPath(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attributes, char* const argv[]);
