#pragma once

#include <string>
#include <string_view>

/// The device name of a listing line: at most eight characters from its third on, unchanged.
std::string takeDeviceName(std::string_view line);
/// The name without the spaces, tabs and line feeds at its two ends, as the lookup hands it on.
std::string trimBlanks(std::string name);
