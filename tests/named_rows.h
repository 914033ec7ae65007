#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

/// Names a table's row in the test's name after the row's `name`.
template <typename Case>
std::string nameRow(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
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
