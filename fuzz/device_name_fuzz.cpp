// libFuzzer target: the device name taken from a listing line, then trimmed for the lookup.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "disk_listing.h"
#include "model_lookup.h"

namespace {

// A broken property stops the run the way libFuzzer records: a crash, with the input saved.
void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A path ends at the padding of its column or at the end of its line, CRLF included.
bool endsPath(char c) { return isBlank(c) || c == '\r'; }

bool isAllBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), isBlank); }

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// hwinfo indents each device by two spaces; the name is what follows them, unchanged: the whole
// rest of a short line, the first eight bytes of a longer one, or the whole path when those
// eight would cut it. A path is taken up to its first blank or carriage return, and no further than PATH_MAX
// bytes.
void checkDeviceName(std::string_view line, std::string_view name) {
  if (line.size() <= 2) {
    require(name.empty());
    return;
  }
  const std::string_view rest = line.substr(2);
  require(startsWith(rest, name));
  if (rest.size() < 8) {
    require(name == rest);
    return;
  }
  const bool cutsAPath = rest.size() > 8 && !endsPath(rest[7]) && !endsPath(rest[8]);
  if (!cutsAPath) {
    require(name.size() == 8);
    return;
  }
  require(name.size() > 8 && name.size() <= PATH_MAX);
  require(std::none_of(name.begin() + 7, name.end(), endsPath));
  require(name.size() == rest.size() || name.size() == PATH_MAX || endsPath(rest[name.size()]));
}

// Trimming takes spaces, tabs and line feeds off the two ends and nothing else: the text is some
// blanks, the trimmed text and some blanks again; the trimmed text has no blank at its ends, so
// nothing is left to trim a second time.
void checkTrimmed(std::string_view text, std::string_view trimmed) {
  require(trimmed.empty() || (!isBlank(trimmed.front()) && !isBlank(trimmed.back())));
  bool onlyBlanksDropped = false;
  for (size_t at = text.find(trimmed); at != std::string_view::npos && !onlyBlanksDropped;
       at = text.find(trimmed, at + 1)) {
    onlyBlanksDropped = isAllBlank(text.substr(0, at)) && isAllBlank(text.substr(at + trimmed.size()));
  }
  require(onlyBlanksDropped);
  require(trimBlanks(std::string(trimmed)) == trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const std::string name = takeDeviceName(line);
  checkDeviceName(line, name);

  // The lookup trims the name; any text trims the same way.
  checkTrimmed(name, trimBlanks(name));
  checkTrimmed(line, trimBlanks(std::string(line)));
  return 0;
}
