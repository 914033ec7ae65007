// libFuzzer target: the device name taken from a listing line, then trimmed for the lookup.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "disk_listing.h"
#include "model_lookup.h"

namespace {

constexpr size_t kNameStart = 2;
constexpr size_t kNameLength = 8;

// A broken property stops the run the way libFuzzer records: a crash, with the input saved.
void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool isAllBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), isBlank); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  // As many bytes as the line holds from its third on, eight at most, and those unchanged.
  const std::string name = takeDeviceName(line);
  const size_t available = line.size() > kNameStart ? line.size() - kNameStart : 0;
  require(name.size() == std::min(available, kNameLength));
  require(name.empty() || line.substr(kNameStart, name.size()) == name);

  // Trimming takes blanks off the two ends and nothing else: the name is some blanks, the
  // trimmed name and some blanks again; nothing is left to trim a second time.
  const std::string trimmed = trimBlanks(name);
  require(trimmed.size() <= name.size());
  require(trimmed.empty() ? isAllBlank(name) : !isBlank(trimmed.front()) && !isBlank(trimmed.back()));
  bool found = false;
  for (size_t start = 0; start + trimmed.size() <= name.size() && !found; ++start) {
    const std::string_view view(name);
    found = isAllBlank(view.substr(0, start)) && view.substr(start, trimmed.size()) == trimmed &&
            isAllBlank(view.substr(start + trimmed.size()));
  }
  require(found);
  require(trimBlanks(trimmed) == trimmed);
  return 0;
}
