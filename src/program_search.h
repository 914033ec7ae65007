#pragma once

#include <spawn.h>
#include <sys/types.h>

/// Starts `file` as posix_spawn does, found where /bin/sh would find it: in each PATH entry in
/// turn, or in /bin/sh's own folders when PATH is unset; a name with a slash is run as named.
/// Returns 0, or the most telling reason why no candidate could be started.
int spawnFromSearchPath(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attributes, char* const argv[]);
