// Runs two commands in turn, A and B in a fresh random order each round, and prints the medians
// of the per-round ratios A/B, so that a noisy machine still gives a stable comparison.
//
//   runner time ROUNDS WARMUP -- COMMAND_A -- COMMAND_B
//     prints: wallRatio cpuRatio wallA wallB cpuA cpuB maxrssA maxrssB statusA statusB wallDiff
//     cpuDiff
//     (ratios, times and differences A-B are medians of the rounds, times in ms, maxrss the largest
//     ru_maxrss in KiB, status the last exit status, 128+N for signal N)
//   runner peak -- COMMAND
//     prints: vmhwm maxrss status reads (KiB, KiB), VmHWM read from /proc/PID/status and the
//     count of read calls (syscr) from /proc/PID/io as the command exits, -1 when unknown
//
// A COMMAND is [NAME=VALUE...] /absolute/path [ARGUMENT...]; the assignments are added to the
// runner's environment. Every command runs with standard input, output and error on /dev/null.
//
// Wall time is taken around spawn and reap. CPU time is user plus system time from wait4, which
// counts the command and every descendant it waited for: the whole process tree.
//
// ru_maxrss from wait4 is not the command's own peak: Linux reports the largest of the command's
// own peak, the peaks of the descendants it reaped, and that of the process it was exec'd from (a
// vfork child takes its parent's peak as it execs). Peak mode reads the command's own VmHWM.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct Command {
  char** argv;
  char** envp;
};

struct Sample {
  double wall;  // ms
  double cpu;   // ms
  long maxrss;  // KiB
  int status;
};

static void fail(const char* message) {
  fprintf(stderr, "runner: %s\n", message);
  exit(2);
}

// Splits words[0..count) into environment assignments and the program's argv.
static struct Command makeCommand(char** words, int count) {
  struct Command command;
  int assignments = 0;
  while (assignments < count && strchr(words[assignments], '=') != NULL && words[assignments][0] != '/') {
    ++assignments;
  }
  if (assignments == count || words[assignments][0] != '/') {
    fail("a command needs an absolute program path");
  }
  size_t inherited = 0;
  while (environ[inherited] != NULL) {
    ++inherited;
  }
  command.envp = calloc(inherited + (size_t)assignments + 1, sizeof *command.envp);
  size_t used = 0;
  for (size_t i = 0; i < inherited; ++i) {
    const size_t nameSize = (size_t)(strchr(environ[i], '=') - environ[i]) + 1;
    int replaced = 0;
    for (int a = 0; a < assignments; ++a) {
      replaced |= strncmp(environ[i], words[a], nameSize) == 0;
    }
    if (!replaced) {
      command.envp[used++] = environ[i];
    }
  }
  for (int a = 0; a < assignments; ++a) {
    command.envp[used++] = words[a];
  }
  command.argv = calloc((size_t)(count - assignments) + 1, sizeof *command.argv);
  memcpy(command.argv, words + assignments, (size_t)(count - assignments) * sizeof *command.argv);
  return command;
}

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double cpuMs(const struct rusage* usage) {
  return (double)(usage->ru_utime.tv_sec + usage->ru_stime.tv_sec) * 1e3 +
         (double)(usage->ru_utime.tv_usec + usage->ru_stime.tv_usec) / 1e3;
}

static int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

static posix_spawn_file_actions_t nullActions;

static struct Sample runOnce(const struct Command* command) {
  struct Sample sample;
  pid_t pid = -1;
  const double start = nowMs();
  if (posix_spawn(&pid, command->argv[0], &nullActions, NULL, command->argv, command->envp) != 0) {
    fail("cannot start a command");
  }
  int status = 0;
  struct rusage usage;
  // Only a signal may interrupt the wait; any other failure (ECHILD, when SIGCHLD is ignored and
  // the child was reaped for us) would fail again on every retry.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      fail("cannot wait for a command");
    }
  }
  sample.wall = nowMs() - start;
  sample.cpu = cpuMs(&usage);
  sample.maxrss = usage.ru_maxrss;
  sample.status = exitCode(status);
  return sample;
}

static int compareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a;
  const double y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, compareDoubles);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static int timeCommands(int rounds, int warmup, const struct Command* a, const struct Command* b) {
  double* wallRatio = calloc((size_t)rounds, sizeof(double));
  double* cpuRatio = calloc((size_t)rounds, sizeof(double));
  double* wallDiff = calloc((size_t)rounds, sizeof(double));
  double* cpuDiff = calloc((size_t)rounds, sizeof(double));
  double* series[4];
  for (int s = 0; s < 4; ++s) {
    series[s] = calloc((size_t)rounds, sizeof(double));
  }
  long maxrssA = 0;
  long maxrssB = 0;
  struct Sample sa = {0};
  struct Sample sb = {0};
  srandom((unsigned)(nowMs() * 1e3) ^ (unsigned)getpid());
  for (int round = -warmup; round < rounds; ++round) {
    if (random() & 1) {
      sa = runOnce(a);
      sb = runOnce(b);
    } else {
      sb = runOnce(b);
      sa = runOnce(a);
    }
    if (round < 0) {
      continue;
    }
    wallRatio[round] = sa.wall / sb.wall;
    cpuRatio[round] = sa.cpu / sb.cpu;
    wallDiff[round] = sa.wall - sb.wall;
    cpuDiff[round] = sa.cpu - sb.cpu;
    series[0][round] = sa.wall;
    series[1][round] = sb.wall;
    series[2][round] = sa.cpu;
    series[3][round] = sb.cpu;
    maxrssA = sa.maxrss > maxrssA ? sa.maxrss : maxrssA;
    maxrssB = sb.maxrss > maxrssB ? sb.maxrss : maxrssB;
  }
  printf("%.4f %.4f %.3f %.3f %.3f %.3f %ld %ld %d %d %.3f %.3f\n", median(wallRatio, rounds),
         median(cpuRatio, rounds), median(series[0], rounds), median(series[1], rounds),
         median(series[2], rounds), median(series[3], rounds), maxrssA, maxrssB, sa.status, sb.status,
         median(wallDiff, rounds), median(cpuDiff, rounds));
  return 0;
}

// The number after FIELD in the command's /proc file NAME, or -1. The command runs traced and
// stops as it exits, while its memory and counts still exist, and the file is read then: its own
// VmHWM in "status", and its count of read calls (read, readv, pread) as "syscr" in "io". Its
// children are not traced.
static long readProcField(pid_t pid, const char* name, const char* field) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, name);
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    return -1;
  }
  char line[256];
  long value = -1;
  const size_t length = strlen(field);
  while (fgets(line, sizeof line, file) != NULL) {
    if (strncmp(line, field, length) == 0) {
      value = strtol(line + length, NULL, 10);
    }
  }
  fclose(file);
  return value;
}

static int measurePeak(const struct Command* command) {
  const pid_t pid = fork();
  if (pid < 0) {
    fail("cannot fork");
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execve(command->argv[0], command->argv, command->envp);
    _exit(127);
  }
  long vmhwm = -1;
  long reads = -1;
  int traced = 0;
  int status = 0;
  struct rusage usage;
  for (;;) {
    if (wait4(pid, &status, 0, &usage) < 0) {
      fail("lost the traced command");
    }
    if (!WIFSTOPPED(status)) {
      break;
    }
    int passOn = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      vmhwm = readProcField(pid, "status", "VmHWM:");
      reads = readProcField(pid, "io", "syscr:");
    } else if (!traced && WSTOPSIG(status) == SIGTRAP) {
      // The stop after the exec: from here on, stop once more as the command exits.
      ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
      traced = 1;
    } else {
      passOn = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, NULL, (void*)(long)passOn);
  }
  printf("%ld %ld %d %ld\n", vmhwm, usage.ru_maxrss, exitCode(status), reads);
  return 0;
}

static int findSeparator(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      return i;
    }
  }
  return argc;
}

int main(int argc, char** argv) {
  posix_spawn_file_actions_init(&nullActions);
  posix_spawn_file_actions_addopen(&nullActions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&nullActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&nullActions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  if (argc >= 6 && strcmp(argv[1], "time") == 0 && strcmp(argv[4], "--") == 0) {
    const int rounds = atoi(argv[2]);
    const int warmup = atoi(argv[3]);
    const int middle = findSeparator(argc, argv, 5);
    if (rounds < 1 || warmup < 0 || middle >= argc - 1 || middle == 5) {
      fail("usage: runner time ROUNDS WARMUP -- COMMAND_A -- COMMAND_B");
    }
    const struct Command a = makeCommand(argv + 5, middle - 5);
    const struct Command b = makeCommand(argv + middle + 1, argc - middle - 1);
    return timeCommands(rounds, warmup, &a, &b);
  }
  if (argc >= 4 && strcmp(argv[1], "peak") == 0 && strcmp(argv[2], "--") == 0) {
    const struct Command command = makeCommand(argv + 3, argc - 3);
    return measurePeak(&command);
  }
  fail("usage: runner time ROUNDS WARMUP -- COMMAND_A -- COMMAND_B | runner peak -- COMMAND");
  return 2;
}
