#pragma once

#include <optional>
#include <string>
#include <string_view>

/// What the lookup reports when it finds no model.
inline constexpr std::string_view kNoModel = "error";

/// The text without its last character when that is a line feed.
std::string removeLastNewLine(std::string text);
/// The name without the spaces, tabs and line feeds at its two ends, as the lookup hands it on.
std::string trimBlanks(std::string name);
/// The model value of a line that holds "Device Model:", or nothing for any other line.
std::optional<std::string> pickModel(std::string_view line);
/// The model that `smartctl -a` reports for the device, or "error" when it reports none.
std::string getModel(std::string deviceName);
