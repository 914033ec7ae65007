// A bare getline loop over the listing: `sh -c "hwinfo --short --disk"` read through a stream set
// up as the program sets up its own (64 KiB buffer, no locking), counting lines and nothing else.
// Against `cat` it shows what reading a listing line by line with getline costs by itself.
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(void) {
  char* argv[] = {"sh", "-c", "hwinfo --short --disk", NULL};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, "/bin/sh", &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (error != 0) {
    return 1;
  }
  FILE* stream = fdopen(fds[0], "r");
  __fsetlocking(stream, FSETLOCKING_BYCALLER);
  // glibc takes the size only together with the buffer, as the program hands it over.
  static char buffer[64 * 1024];
  setvbuf(stream, buffer, _IOFBF, sizeof buffer);
  char* line = NULL;
  size_t capacity = 0;
  size_t lines = 0;
  while (getline(&line, &capacity, stream) >= 0) {
    ++lines;
  }
  free(line);
  fclose(stream);
  waitpid(pid, NULL, 0);
  printf("%zu\n", lines);
  return 0;
}
