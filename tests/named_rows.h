#pragma once

#include <gtest/gtest.h>

#include <string>

/// Names a table's row in the test's name after the row's `name`.
template <typename Case>
std::string nameRow(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}
