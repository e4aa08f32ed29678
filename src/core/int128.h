// 128-bit integer aliases. Decimals are signed 128-bit counts of millionths;
// the aliases keep the compiler extension in one place.
#pragma once

#include <cstdint>
#include <string>

namespace qo {

__extension__ using i128 = __int128;
__extension__ using u128 = unsigned __int128;

inline constexpr i128 kI128Max = static_cast<i128>(~static_cast<u128>(0) >> 1);
inline constexpr i128 kI128Min = -kI128Max - 1;

// Decimal digits of v, with a leading '-' when negative.
std::string i128_to_string(i128 v);
std::string u128_to_string(u128 v);

}  // namespace qo
