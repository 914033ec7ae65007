// A `hwinfo --short --disk` that answers at once with one disk. With BENCH_LISTING_BYTES set in
// its environment it writes a listing of about that many bytes instead: the heading, then the
// same disk line again and again, as fast as a pipe takes it.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "write_all.h"

static const char kHeading[] = "disk:\n";
static const char kDisk[] = "  /dev/sda             Samsung SSD 870 EVO 1TB\n";

int main(void) {
  const char* wanted = getenv("BENCH_LISTING_BYTES");
  if (wanted == NULL) {
    static const char kListing[] = "disk:\n  /dev/sda             Samsung SSD 870 EVO 1TB\n";
    return writeAll(kListing, sizeof kListing - 1) != 0;
  }
  const size_t lineSize = sizeof kDisk - 1;
  static char block[65536];
  const size_t perBlock = sizeof block / lineSize;
  for (size_t i = 0; i < perBlock; ++i) {
    memcpy(block + i * lineSize, kDisk, lineSize);
  }
  size_t lines = strtoull(wanted, NULL, 10) / lineSize;
  if (writeAll(kHeading, sizeof kHeading - 1) != 0) {
    return 1;
  }
  while (lines > 0) {
    const size_t now = lines < perBlock ? lines : perBlock;
    if (writeAll(block, now * lineSize) != 0) {
      return 1;
    }
    lines -= now;
  }
  return 0;
}
