#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>

/// Names a table's row in the test's name after the row's `name`.
template <typename Case>
std::string nameRow(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

/// A row's name made from a file's: GoogleTest names have no dashes and should have no
/// underscores, so each word of the file's name starts with a capital instead.
inline std::string rowNameOf(const std::string& fileName) {
  std::string rowName;
  bool wordStarts = true;
  for (const char c : fileName) {
    if (c != '-' && c != '_' && c != '.') {
      rowName += wordStarts ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    }
    wordStarts = c == '-' || c == '_' || c == '.';
  }
  return rowName;
}

// The tables' rows live in each test file's unnamed namespace; this one is the same namespace in
// that file, so that GoogleTest finds the template beside the rows. An operator<< rather than a
// PrintTo: a PrintTo template would tie with GoogleTest's own PrintTo template for every type.
namespace {

/// Prints a row that has a `name` as that name, in test output, instead of a dump of its bytes.
template <typename Row, typename = decltype(std::declval<const Row&>().name)>
std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name;
}

}  // namespace
