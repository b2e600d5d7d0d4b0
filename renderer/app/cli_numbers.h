// Numbers on the command lines of the programs (ombrix-render, ombrix-merge,
// ombrix-farm) and in the words they read back from other programs.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace cli {

// A whole word as a base-10 int in [lo, hi]: an optional sign and then
// digits, and nothing else (no spaces before or after, no other base, no
// trailing characters). Anything else, or a value out of the range (or out
// of int), gives false and leaves *out as it was.
inline bool parseInt(const char* s, int lo, int hi, int* out) {
  if (!s) return false;
  const char* digits = (*s == '+' || *s == '-') ? s + 1 : s;
  // strtoll would skip leading spaces and accept a lone sign as 0.
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// At least `lo`, up to INT_MAX.
inline bool parseInt(const char* s, int lo, int* out) { return parseInt(s, lo, INT_MAX, out); }

// The same for a std::string, which must not hold a NUL either.
inline bool parseInt(const std::string& s, int lo, int hi, int* out) {
  return s.find('\0') == std::string::npos && parseInt(s.c_str(), lo, hi, out);
}
inline bool parseInt(const std::string& s, int lo, int* out) {
  return parseInt(s, lo, INT_MAX, out);
}

}  // namespace cli
