#pragma once
// Small checks shared by the record and matrix tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Dense>

// Every entry within `tol`, relative to the entry's size (absolute below 1).
inline void expect_near(const Eigen::VectorXd& actual, const std::vector<double>& expected, double tol = 1e-12) {
    ASSERT_EQ(actual.size(), static_cast<Eigen::Index>(expected.size()));
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_NEAR(actual[static_cast<Eigen::Index>(k)], expected[k], tol * std::max(1.0, std::abs(expected[k])))
            << "entry " << k;
}

// The message of the error `f` raises, as `E`; "" when it raises none.
template <class E, class F>
std::string error_of(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}
