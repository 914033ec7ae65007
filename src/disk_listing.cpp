#include "disk_listing.h"

#include <algorithm>
#include <climits>

namespace {

// `hwinfo --short` indents each device by two spaces and pads its path into a column.
constexpr size_t kNameStart = 2;
constexpr size_t kNameLength = 8;
// What ends a path in the listing: the padding of its column, or the end of the line, whose
// line ends may be CRLF.
constexpr std::string_view kPathEnds = " \t\r\n";
// A path this long is one that no tool can open (the kernel refuses it with ENAMETOOLONG), so
// keeping no more of it gives the lookup the same answer and bounds the copy.
constexpr size_t kLongestName = PATH_MAX;

bool endsPath(char c) { return kPathEnds.find(c) != std::string_view::npos; }

}  // namespace

std::string takeDeviceName(std::string_view line) {
  // A line too short to reach the name (a bare line feed) gives an empty name.
  if (line.size() <= kNameStart) {
    return {};
  }
  const std::string_view rest = line.substr(kNameStart);
  // Eight characters hold /dev/sda but not /dev/sdaa or /dev/nvme0n1: a path that runs on past
  // them is taken whole, since its first eight may name another disk.
  if (rest.size() <= kNameLength || endsPath(rest[kNameLength - 1]) || endsPath(rest[kNameLength])) {
    return std::string(rest.substr(0, kNameLength));
  }
  return std::string(rest.substr(0, std::min(rest.find_first_of(kPathEnds, kNameLength), kLongestName)));
}
