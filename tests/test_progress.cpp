// Progress lines for logs: when a line is due and what it says.
#include <string>

#include <gtest/gtest.h>

#include "render_host.h"

namespace {

// Updates in order, each with the line it should give ("" for none).
TEST(ProgressLog, ALineEachTenthAndEveryIntervalBetween) {
  host::ProgressLog log;  // 30 s interval
  const struct {
    double fraction, elapsed, tracing;
    const char* line;
  } steps[] = {
      {0.0, 1.0, 0.0, ""},
      {0.0, 30.0, 0.0, "  0% done, 00:30 elapsed, --:-- remaining"},  // no news for 30 s
      {0.05, 40.0, 10.0, ""},
      {0.099, 59.0, 29.0, ""},
      {0.10, 60.0, 30.0, " 10% done, 01:00 elapsed, 04:30 remaining"},
      {0.15, 70.0, 40.0, ""},
      {0.19, 89.0, 59.0, ""},
      {0.19, 90.0, 60.0, " 19% done, 01:30 elapsed, 04:16 remaining"},  // 30 s since the last
      {0.45, 91.0, 61.0, " 45% done, 01:31 elapsed, 01:15 remaining"},  // passes two tenths: one line
      {0.49, 92.0, 62.0, ""},
      {0.999, 4000.0, 3970.0, " 99% done, 1:06:40 elapsed, 00:04 remaining"},
      {1.0, 4001.0, 3971.0, "100% done, 1:06:41 elapsed, 00:00 remaining"},
      {1.0, 5000.0, 4970.0, ""},  // nothing after the end
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.fraction) + " at " + std::to_string(s.elapsed) + " s");
    EXPECT_EQ(host::progressLine(&log, s.fraction, s.elapsed, s.tracing), s.line);
  }
}

TEST(ProgressLog, OutOfRangeFractionsAreClamped) {
  host::ProgressLog log;
  log.interval = 5.0;
  EXPECT_EQ(host::progressLine(&log, -0.5, 6.0, 1.0), "  0% done, 00:06 elapsed, --:-- remaining");
  EXPECT_EQ(host::progressLine(&log, 7.0, 7.0, 2.0), "100% done, 00:07 elapsed, 00:00 remaining");
  EXPECT_EQ(host::progressLine(nullptr, 0.5, 1.0, 1.0), "");
}

}  // namespace
