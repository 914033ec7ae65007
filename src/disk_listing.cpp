#include "disk_listing.h"

namespace {

// `hwinfo --short` indents each device by two spaces and pads its path into a column.
constexpr size_t kNameStart = 2;
constexpr size_t kNameLength = 8;

}  // namespace

std::string takeDeviceName(std::string_view line) {
  // A line too short to reach the name (a bare line feed) gives an empty name.
  if (line.size() <= kNameStart) {
    return {};
  }
  return std::string(line.substr(kNameStart, kNameLength));
}
