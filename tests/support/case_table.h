// SPDX-License-Identifier: MIT
// Rows of table-driven tests. Each row type derives from named_case; its
// name names the test instance, and gtest prints the row by it (the
// operator is found through the base).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace rtmodes_test {

struct named_case {
    const char *name;
};

inline std::ostream &operator<<(std::ostream &out, const named_case &row)
{
    return out << row.name;
}

// Names a parameterised test's instance after its row.
template <typename Row> std::string row_name(const testing::TestParamInfo<Row> &info)
{
    return info.param.name;
}

} // namespace rtmodes_test
