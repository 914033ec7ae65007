// The program's entry point: `main`, the course of a run and the disk listing.
#include <array>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "disk_listing.h"
#include "model_lookup.h"
#include "tool_pipe.h"

namespace {

// A short write leaves the stream's error flag set, and main checks that flag once at the end.
void writeText(std::string_view text) { static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout)); }

// The device name of a listing line, or none when memory runs out while it is made: the run goes
// on, and a disk without a name has no model to report.
std::optional<std::string> copyDeviceName(std::string_view line) {
  try {
    return takeDeviceName(line);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// The model of the disk of this name, or none for a name that could not be made.
std::string lookUpModel(std::optional<std::string> deviceName) {
  if (!deviceName) {
    return std::string(kNoModel);
  }
  return getModel(std::move(*deviceName));
}

}  // namespace

int main() {
  // The greeting goes out in a write of its own before any tool starts: on a standard error that
  // is the same file, the tools' lines come after it, and a run ended while a tool hangs has
  // greeted. A greeting that standard output does not take sets the error flag checked below.
  writeText("Hello World!\n");
  static_cast<void>(std::fflush(stdout));

  ToolPipe listing = startCommandLine("hwinfo --short --disk");
  if (!listing.isStarted()) {
    return 1;
  }
  // The first line is the listing's heading; each later line names one disk. Only the first
  // disk is looked up, so a few slots are plenty and later names are dropped. A name is most
  // often eight bytes, which std::string holds in place: storing and passing it allocates nothing.
  // A slot that no line fills is an empty name, for which the lookup names no device.
  std::array<std::optional<std::string>, 5> devices;
  devices.fill(std::string());
  size_t stored = 0;
  bool headingSeen = false;
  while (const auto line = listing.nextLine()) {
    if (!headingSeen) {
      headingSeen = true;
    } else if (stored < devices.size()) {
      devices[stored++] = copyDeviceName(*line);
    }
  }
  listing.close();

  writeText("Model: ");
  // The name is handed on, not copied: a copy could run out of memory.
  writeText(lookUpModel(std::move(devices[0])));
  writeText("\n");
  // A report that standard output did not take is a failed run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    return 1;
  }
  return 0;
}
