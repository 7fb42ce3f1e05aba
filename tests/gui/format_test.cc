/*
 * Checks the text that the format helpers produce for numbers, sizes, lists, times and paths. Most
 * tests walk a table of inputs and expected strings with EXPECT_EQ, so one bad row does not hide
 * the rows after it. The time tests share a fixture that pins the zone, and they pass their own
 * "now", so the results do not depend on when or where they run.
 */
#include "app/linux/format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace qm::gui {
namespace {

constexpr int64_t kMin = 60 * 1000, kHour = 60 * kMin, kDay = 24 * kHour;

TEST(Format, NumbersAndSizes) {
  struct {
    int64_t n;
    const char* thousands;
    const char* bytes;
  } cases[] = {
      {0, "0", "0 bytes"},
      {1, "1", "1 bytes"},
      {999, "999", "999 bytes"},
      {1000, "1,000", "1 KB"},
      {1049, "1,049", "1 KB"},
      {1050, "1,050", "1.1 KB"},
      {1500, "1,500", "1.5 KB"},
      {999999, "999,999", "1000 KB"},
      {1234567, "1,234,567", "1.2 MB"},
      {5000000000000000, "5,000,000,000,000,000", "5000 TB"},
      {-1234, "-1,234", "-1,234 bytes"},
      {INT64_MIN, "-9,223,372,036,854,775,808", "-9,223,372,036,854,775,808 bytes"},
  };
  // Sizes step by 1000 and round to one decimal, dropping a zero: 1049 gives 1 KB, 1050 gives 1.1
  // KB. The unit is chosen before rounding, so 999999 stays 1000 KB. Negative sizes stay in bytes;
  // INT64_MIN is listed because its magnitude does not fit in int64_t.
  for (const auto& c : cases) {
    EXPECT_EQ(thousands(c.n), c.thousands) << c.n;
    EXPECT_EQ(fmtBytes(c.n), c.bytes) << c.n;
  }
  EXPECT_EQ(joinAnd({}), "");
  EXPECT_EQ(joinAnd({"a"}), "a");
  EXPECT_EQ(joinAnd({"a", "b"}), "a and b");
  EXPECT_EQ(joinAnd({"a", "b", "c"}), "a, b and c");
}

// Fixed clock and zone: a zone with summer time, so a calendar day is not
// always 24 hours.
class FormatTime : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // Local wall time to Unix milliseconds.
  static int64_t at(int y, int mo, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    // A negative value makes mktime work out whether summer time applies on that date; 0 would
    // shift summer times by an hour.
    t.tm_isdst = -1;
    return int64_t(mktime(&t)) * 1000;
  }
};

TEST_F(FormatTime, Ago) {
  int64_t now = at(2025, 3, 14, 15, 0);
  struct {
    int64_t d;
    const char* want;
  } cases[] = {
      {59 * kMin, "within the last hour"},
      {-5 * kMin, "within the last hour"},
      {kHour, "1 hour ago"},
      {90 * kMin, "1 hour ago"},
      {23 * kHour + 59 * kMin, "23 hours ago"},
      {kDay, "1 day ago"},
      {26 * kHour, "1 day ago"},
      {29 * kDay, "29 days ago"},
      {30 * kDay, "12 Feb 2025"},
      {400 * kDay, "8 Feb 2024"},
  };
  // Units round down, so 90 minutes is 1 hour. From 30 days on a date appears: 14 March less 30
  // days is 12 February.
  for (const auto& c : cases) EXPECT_EQ(ago(now - c.d, now), c.want) << c.d;
}

TEST_F(FormatTime, When) {
  // 30 March had only 23 hours, so stepping back 24 hours from midnight lands at 23:00 on the 29th
  // and would wrongly call 23:59 that day "yesterday".
  int64_t now = at(2025, 3, 31, 9, 30);  // the day after the switch to summer time
  struct {
    int64_t t;
    const char* want;
  } cases[] = {
      {at(2025, 3, 31, 0, 5), "today 12:05 am"},
      {at(2025, 3, 31, 9, 5), "today 9:05 am"},
      {at(2025, 3, 31, 12, 0), "today 12:00 pm"},
      {at(2025, 3, 30, 23, 30), "yesterday 11:30 pm"},
      {at(2025, 3, 30, 0, 10), "yesterday 12:10 am"},
      {at(2025, 3, 29, 23, 59), "29 Mar, 11:59 pm"},
      {at(2025, 3, 4, 14, 15), "4 Mar, 2:15 pm"},
  };
  for (const auto& c : cases) EXPECT_EQ(when(c.t, now), c.want);
}

TEST(Format, Paths) {
  const std::string home = "/home/user";
  struct {
    const char* in;
    const char* want;
  } tilde[] = {
      {"/home/user", "~"},
      {"/home/user/", "~"},
      {"/home/user/Documents", "~/Documents"},
      {"/home/user2/x", "/home/user2/x"},
      {"/home", "/home"},
      {"/media/x", "/media/x"},
      {"source:notes", "source:notes"},
  };
  // The home must match as whole path components: /home/user2/x shares the leading characters but
  // stays as it is.
  for (const auto& c : tilde) EXPECT_EQ(tildePath(c.in, home), c.want) << c.in;
  EXPECT_EQ(tildePath("/home/user/a", ""), "/home/user/a");
  struct {
    const char* in;
    const char* want;
  } expand[] = {
      {" ~/Music ", "/home/user/Music"},
      {"~", "/home/user"},
      {"~user/x", "~user/x"},
      {"~/a/../b", "/home/user/b"},
      {"/abs", "/abs"},
  };
  for (const auto& c : expand) EXPECT_EQ(expandTilde(c.in, home), c.want) << c.in;
  EXPECT_EQ(expandTilde(" ~/x ", ""), "~/x");
}

}  // namespace
}  // namespace qm::gui
