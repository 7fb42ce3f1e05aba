/*
 * Turns numbers, times, lists and paths into the short texts the pages show, and expands a typed
 * tilde path again. Times are milliseconds since the Unix epoch, shown in the local time zone. The
 * path functions come in pairs: one takes the home folder, the other looks it up and passes an
 * empty string if there is none, which turns the tilde handling off.
 */
#include "app/linux/format.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/config/home.h"

namespace qm::gui {

namespace {

struct tm localOf(int64_t ms) {
  // Rounds down, as division alone would round towards zero: -1 ms belongs to second -1, not 0.
  time_t t = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  struct tm out {};
  localtime_r(&t, &out);
  return out;
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string homeOrEmpty() {
  auto h = HomeDir();
  return h ? *h : std::string();
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string thousands(int64_t n) {
  if (n < 0) {
    // The negation of INT64_MIN does not fit: go through unsigned.
    uint64_t u = uint64_t(0) - static_cast<uint64_t>(n);
    std::string digits = std::to_string(u);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
      if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return "-" + out;
  }
  std::string digits = std::to_string(n), out;
  // A comma goes where a multiple of three digits remains: 1234567 has 7, so before digits 1 and
  // 4, giving 1,234,567.
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string fmtBytes(int64_t n) {
  if (n < 1000) return thousands(n) + " bytes";
  static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  // Steps of 1000, not 1024, stopping at TB: 1500 gives "1.5 KB", and 2000000 gives "2.0", shown
  // as "2 MB".
  while (v >= 1000 && u < 4) {
    v /= 1000;
    u++;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s + " " + units[u];
}

std::string joinAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); i++) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + " and " + items.back();
}

// Whole units, rounded down: 47 hours is "1 day ago". A time in the future counts as within the
// last hour, and from 30 days on the date is shown.
std::string ago(int64_t ms, int64_t now) {
  const int64_t hour = 3600 * 1000, day = 24 * hour;
  int64_t d = now - ms;
  if (d < hour) return "within the last hour";
  if (d < day) {
    int64_t h = d / hour;
    return h == 1 ? "1 hour ago" : thousands(h) + " hours ago";
  }
  if (d >= 30 * day) {
    struct tm t = localOf(ms);
    return std::to_string(t.tm_mday) + " " + kMonths[t.tm_mon] + " " + std::to_string(t.tm_year + 1900);
  }
  int64_t days = d / day;
  return days == 1 ? "1 day ago" : thousands(days) + " days ago";
}

std::string when(int64_t ms, int64_t now) {
  struct tm t = localOf(ms), n = localOf(now);
  int h12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%d:%02d %s", h12, t.tm_min, t.tm_hour < 12 ? "am" : "pm");
  if (t.tm_year == n.tm_year && t.tm_yday == n.tm_yday) return std::string("today ") + clock;
  // The day before today, found by calendar (a day is not always 24 hours).
  struct tm y = n;
  // On the 1st this gives day 0, which mktime() turns into the last day of the month before, year
  // included. Noon keeps clear of clock changes, and -1 lets mktime() work out daylight saving.
  y.tm_mday -= 1;
  y.tm_hour = 12;
  y.tm_isdst = -1;
  mktime(&y);
  if (t.tm_year == y.tm_year && t.tm_yday == y.tm_yday) return std::string("yesterday ") + clock;
  return std::to_string(t.tm_mday) + " " + kMonths[t.tm_mon] + ", " + clock;
}

std::string tildePath(const std::string& p, const std::string& home) {
  if (home.empty()) return p;
  std::string h = cleanPath(home), c = cleanPath(p);
  if (c == h) return "~";
  if (p.empty() || p[0] != '/') return p;
  // The closing slash keeps /home/user2 from matching the home /home/user.
  std::string prefix = h == "/" ? "/" : h + "/";
  if (c.compare(0, prefix.size(), prefix) != 0) return p;
  return "~/" + c.substr(prefix.size());
}

std::string tildePath(const std::string& p) { return tildePath(p, homeOrEmpty()); }

std::string expandTilde(const std::string& s, const std::string& home) {
  std::string t = trim(s);
  if (home.empty()) return t;
  if (t == "~") return cleanPath(home);
  // Just "~" and "~/..." are expanded; other text, such as "~name", comes back trimmed but
  // otherwise as typed.
  if (t.compare(0, 2, "~/") == 0) return cleanPath(home + "/" + t.substr(2));
  return t;
}

std::string expandTilde(const std::string& s) { return expandTilde(s, homeOrEmpty()); }

}  // namespace qm::gui
