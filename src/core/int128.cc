#include "core/int128.h"

#include <algorithm>

namespace qo {

namespace {

// Writes the digits of v, with a leading '-' when negative, into one buffer.
std::string digits(u128 v, bool negative) {
  char buf[41];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  if (negative) buf[n++] = '-';
  std::reverse(buf, buf + n);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string u128_to_string(u128 v) { return digits(v, false); }

std::string i128_to_string(i128 v) {
  if (v >= 0) return digits(static_cast<u128>(v), false);
  // Magnitude in unsigned arithmetic, so the smallest value works.
  return digits(static_cast<u128>(0) - static_cast<u128>(v), true);
}

}  // namespace qo
