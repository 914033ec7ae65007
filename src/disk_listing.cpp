#include "disk_listing.h"

namespace {

// `hwinfo --short` indents each device by two spaces and pads its path into a column.
constexpr size_t kNameStart = 2;
constexpr size_t kNameLength = 8;
// A short listing line leaves its line feed in the name, and a padded one its spaces.
constexpr std::string_view kBlanks = " \t\n";

}  // namespace

std::string takeDeviceName(std::string_view line) {
  // A line too short to reach the name (a bare line feed) gives an empty name.
  if (line.size() <= kNameStart) {
    return {};
  }
  return std::string(line.substr(kNameStart, kNameLength));
}

std::string trimBlanks(std::string name) {
  const size_t last = name.find_last_not_of(kBlanks);
  if (last == std::string::npos) {
    return {};
  }
  name.erase(last + 1);
  name.erase(0, name.find_first_not_of(kBlanks));
  return name;
}
