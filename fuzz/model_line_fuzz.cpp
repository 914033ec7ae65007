// libFuzzer target: the model value picked from a line of the lookup's output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "model_lookup.h"

namespace {

// The build takes the label from the tests' model oracle, tests/oracles/model-line.awk.
constexpr std::string_view kLabel = MODEL_LABEL;

// A broken property stops the run the way libFuzzer records: a crash, with the input saved.
void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool endsWithLineFeed(std::string_view text) { return !text.empty() && text.back() == '\n'; }

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isAllSpaces(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

// removeLastNewLine drops one final line feed and nothing else.
void checkRemoveLastNewLine(std::string_view text) {
  const std::string result = removeLastNewLine(std::string(text));
  if (endsWithLineFeed(text)) {
    require(result + "\n" == text);
  } else {
    require(result == text);
  }
}

// Any line: without the label it gives nothing. With it, the value is the end of what follows the
// first label, after spaces alone, and without the line's final line feed; it never starts with a
// space.
void checkAnyLine(std::string_view line) {
  const std::optional<std::string> model = pickModel(line);
  const size_t label = line.find(kLabel);
  if (label == std::string_view::npos) {
    require(!model.has_value());
    return;
  }
  require(model.has_value());
  std::string_view afterLabel = line.substr(label + kLabel.size());
  if (endsWithLineFeed(afterLabel)) {
    afterLabel.remove_suffix(1);
  }
  require(endsWith(afterLabel, *model));
  require(isAllSpaces(afterLabel.substr(0, afterLabel.size() - model->size())));
  require(model->empty() || model->front() != ' ');
}

// A line made of the label, spaces and a model that does not start with a space gives that model,
// with or without a final line feed, whatever stands before the label: the prefixes hold texts
// that are nearly the label.
void checkMadeLine(std::string_view text, size_t spaces) {
  const std::string_view model = text.substr(0, text.find('\n'));
  if (model.empty() || model.front() == ' ') {
    return;
  }
  for (const std::string_view prefix :
       {"", "  ", "Model: ", "Device Model ", "device model: ", "Device Model"}) {
    const std::string line =
        std::string(prefix) + std::string(kLabel) + std::string(spaces, ' ') + std::string(model);
    require(pickModel(line) == std::string(model));
    require(pickModel(line + "\n") == std::string(model));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkRemoveLastNewLine(input);

  // A line as the tool pipe hands it over: cut at its first NUL, ending at its first line feed.
  std::string_view line = input.substr(0, input.find('\0'));
  line = line.substr(0, line.find('\n') == std::string_view::npos ? line.size() : line.find('\n') + 1);
  checkAnyLine(line);
  checkMadeLine(line, size % 8);
  return 0;
}
