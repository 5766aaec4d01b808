#pragma once
// Lets GoogleTest print Error and Result values in failure messages instead
// of a byte dump, so EXPECT_EQ(dir.readFile("a"), "x") says what went wrong.
// Found by argument-dependent lookup through the Error template argument.

#include <gtest/gtest.h>

#include <ostream>
#include <type_traits>

#include "proxy/error.hpp"

namespace debcache {

inline void PrintTo(const Error& err, std::ostream* os) { *os << "error: " << err.text; }

template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
    if (!result) {
        PrintTo(result.error(), os);
    } else if constexpr (std::is_void_v<T>) {
        *os << "ok";
    } else {
        *os << ::testing::PrintToString(*result);
    }
}

}  // namespace debcache
