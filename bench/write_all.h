// Writes the whole of a block on standard output, however the pipe splits it.
#pragma once

#include <stddef.h>
#include <unistd.h>

static int writeAll(const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t done = write(STDOUT_FILENO, bytes, size);
    if (done <= 0) {
      return -1;
    }
    bytes += done;
    size -= (size_t)done;
  }
  return 0;
}
