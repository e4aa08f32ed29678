#include "core/int128.h"

#include <algorithm>

namespace qo {

std::string u128_to_string(u128 v) {
  char buf[40];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::reverse(buf, buf + n);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string i128_to_string(i128 v) {
  if (v >= 0) return u128_to_string(static_cast<u128>(v));
  // Magnitude in unsigned arithmetic, so the smallest value works.
  return "-" + u128_to_string(static_cast<u128>(0) - static_cast<u128>(v));
}

}  // namespace qo
