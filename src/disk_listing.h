#pragma once

#include <string>
#include <string_view>

/// The device name of a listing line: eight characters from its third on, unchanged, or the
/// whole path when those eight would cut it.
std::string takeDeviceName(std::string_view line);
