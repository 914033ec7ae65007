// libFuzzer target: the model value picked from a line of the lookup's output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "model_lookup.h"

namespace {

constexpr std::string_view kLabel = "Device Model:";

// A broken property stops the run the way libFuzzer records: a crash, with the input saved.
void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool endsWithLineFeed(std::string_view text) { return !text.empty() && text.back() == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // removeLastNewLine drops one final line feed and nothing else.
  const std::string withoutLineFeed = removeLastNewLine(std::string(input));
  require(withoutLineFeed.size() == input.size() - (endsWithLineFeed(input) ? 1 : 0));
  require(input.substr(0, withoutLineFeed.size()) == withoutLineFeed);

  // A line as the tool pipe hands it over: cut at its first NUL, ending at its first line feed.
  std::string_view line = input.substr(0, input.find('\0'));
  line = line.substr(0, line.find('\n') == std::string_view::npos ? line.size() : line.find('\n') + 1);

  const std::optional<std::string> model = pickModel(line);
  const size_t label = line.find(kLabel);
  require(model.has_value() == (label != std::string_view::npos));
  if (!model) {
    return 0;
  }
  // The value is the end of the line without its line feed, never starts with padding and
  // never ends with a line feed.
  const std::string_view body = line.substr(0, line.size() - (endsWithLineFeed(line) ? 1 : 0));
  require(model->size() <= body.size());
  require(body.substr(body.size() - model->size()) == *model);
  require(model->empty() || (model->front() != ' ' && model->back() != '\n'));
  // Before it stand the first label and spaces alone, so the label's colon is never part of it.
  const std::string_view before = body.substr(0, body.size() - model->size());
  require(before.size() >= label + kLabel.size());
  require(before.find_first_not_of(' ', label + kLabel.size()) == std::string_view::npos);
  return 0;
}
