// The integer words of the programs' command lines.
#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "cli_numbers.h"

namespace {

constexpr int kUntouched = -12345;

struct IntCase {
  const char* word;
  int lo, hi;
  bool ok;
  int value;  // when ok
};

TEST(CliNumbers, ParsesWholeBase10WordsWithinTheBounds) {
  const IntCase cases[] = {
      {"0", 0, INT_MAX, true, 0},
      {"7", 1, INT_MAX, true, 7},
      {"+7", 0, INT_MAX, true, 7},
      {"-3", -5, 5, true, -3},
      {"007", 0, INT_MAX, true, 7},  // leading zeros are decimal, not octal
      {"2147483647", 0, INT_MAX, true, INT_MAX},
      {"-2147483648", INT_MIN, INT_MAX, true, INT_MIN},
      {"4", 0, 4, true, 4},
      // bounds
      {"0", 1, INT_MAX, false, 0},
      {"5", 0, 4, false, 0},
      {"-1", 0, INT_MAX, false, 0},
      // out of int, and out of long long (strtoll's ERANGE)
      {"2147483648", 0, INT_MAX, false, 0},
      {"-2147483649", INT_MIN, INT_MAX, false, 0},
      {"99999999999", 0, INT_MAX, false, 0},
      {"99999999999999999999999", 0, INT_MAX, false, 0},
      {"-99999999999999999999999", INT_MIN, INT_MAX, false, 0},
      // not a whole decimal word
      {"", 0, INT_MAX, false, 0},
      {"+", 0, INT_MAX, false, 0},
      {"-", INT_MIN, INT_MAX, false, 0},
      {"+-1", INT_MIN, INT_MAX, false, 0},
      {"--1", INT_MIN, INT_MAX, false, 0},
      {" 7", 0, INT_MAX, false, 0},
      {"\t7", 0, INT_MAX, false, 0},
      {"7 ", 0, INT_MAX, false, 0},
      {"7\n", 0, INT_MAX, false, 0},
      {"- 7", INT_MIN, INT_MAX, false, 0},
      {"7x", 0, INT_MAX, false, 0},
      {"1.5", 0, INT_MAX, false, 0},
      {"1e3", 0, INT_MAX, false, 0},
      {"0x10", 0, INT_MAX, false, 0},
      {"abc", 0, INT_MAX, false, 0},
      {"１", 0, INT_MAX, false, 0},  // a full-width digit
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(std::string("'") + c.word + "' in [" + std::to_string(c.lo) + ", " +
                 std::to_string(c.hi) + "]");
    int got = kUntouched;
    ASSERT_EQ(cli::parseInt(c.word, c.lo, c.hi, &got), c.ok);
    EXPECT_EQ(got, c.ok ? c.value : kUntouched);
    // The std::string form agrees.
    int again = kUntouched;
    EXPECT_EQ(cli::parseInt(std::string(c.word), c.lo, c.hi, &again), c.ok);
    EXPECT_EQ(again, got);
  }
}

TEST(CliNumbers, IsNotMisledByTheCallersErrnoOrANulInAString) {
  int got = kUntouched;
  EXPECT_FALSE(cli::parseInt(nullptr, 0, &got));
  // An errno left over from an earlier call does not make a good word fail.
  errno = ERANGE;
  EXPECT_TRUE(cli::parseInt("12", 0, &got));
  EXPECT_EQ(got, 12);
  // Nor does a good word after a word out of range.
  EXPECT_FALSE(cli::parseInt("99999999999999999999999", 0, &got));
  EXPECT_TRUE(cli::parseInt("13", 0, &got));
  EXPECT_EQ(got, 13);
  // A string holding a NUL is not the number before it.
  EXPECT_FALSE(cli::parseInt(std::string("5\0" "9", 3), 0, &got));
  EXPECT_EQ(got, 13);
}

}  // namespace
