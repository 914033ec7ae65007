#include "model_lookup.h"

#include <new>
#include <vector>

#include "tool_pipe.h"

namespace {

constexpr std::string_view kModelLabel = "Device Model:";
// A short listing line leaves its line feed in the device name, and a padded one its spaces.
constexpr std::string_view kBlanks = " \t\n";

}  // namespace

std::string removeLastNewLine(std::string text) {
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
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

std::optional<std::string> pickModel(std::string_view line) {
  const size_t label = line.find(kModelLabel);
  if (label == std::string_view::npos) {
    return std::nullopt;
  }
  // Only spaces are padding: smartctl aligns its values with them, and a tab or a carriage
  // return after the label belongs to what the drive reported.
  size_t start = label + kModelLabel.size();
  while (start < line.size() && line[start] == ' ') {
    ++start;
  }
  return removeLastNewLine(std::string(line.substr(start)));
}

std::string getModel(std::string deviceName) {
  // Memory that runs out here (the arguments, the model's copy) ends the lookup as an output
  // without a model line does; the pipe's destructor has closed it when the handler runs.
  try {
    std::vector<std::string> arguments{"-a"};
    std::string device = trimBlanks(std::move(deviceName));
    if (!device.empty()) {
      arguments.push_back(std::move(device));
    }
    // A tool that cannot be started reads as an output without lines.
    ToolPipe report = startProgram("smartctl", std::move(arguments));
    while (const auto line = report.nextLine()) {
      if (auto model = pickModel(*line)) {
        report.close();
        return std::move(*model);
      }
    }
    report.close();
    // NOLINTNEXTLINE(bugprone-empty-catch): what is left to do is the report without a model below
  } catch (const std::bad_alloc&) {
  }
  return std::string(kNoModel);
}
