// The floor: the least that any implementation of the program must run. It starts
// `sh -c "hwinfo --short --disk"`, then smartctl directly with the floor's own arguments, drains
// each pipe to its end and waits for each tool, parsing nothing. The benchmark gives it the
// arguments that the program gives smartctl, from the lookup's oracle in tests/oracles/.
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static void runAndDrain(const char* file, int searchPath, char* const argv[]) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int error = searchPath ? posix_spawnp(&pid, file, &actions, NULL, argv, environ)
                               : posix_spawn(&pid, file, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  static char buffer[65536];
  while (error == 0 && read(fds[0], buffer, sizeof buffer) > 0) {
  }
  close(fds[0]);
  if (error == 0) {
    waitpid(pid, NULL, 0);
  }
}

int main(int argc, char** argv) {
  (void)argc;
  static const char kGreeting[] = "Hello World!\n";
  static const char kReport[] = "Model: \n";
  char* listing[] = {"sh", "-c", "hwinfo --short --disk", NULL};

  if (write(STDOUT_FILENO, kGreeting, sizeof kGreeting - 1) < 0) {
    return 1;
  }
  runAndDrain("/bin/sh", 0, listing);
  // smartctl's arguments are the floor's own, after its name.
  argv[0] = "smartctl";
  runAndDrain("smartctl", 1, argv);
  return write(STDOUT_FILENO, kReport, sizeof kReport - 1) < 0;
}
