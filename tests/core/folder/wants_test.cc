#include "core/folder/wants.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace qm {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kSlack = 1'500'000'000;

Entry file(int64_t mtime, int64_t size = 10, int64_t base = 0, std::string origin = "x") {
  return Entry{.Size = size, .MTime = mtime, .Base = base, .Origin = std::move(origin)};
}
Entry dir(int64_t mtime, int64_t base = 0) { return Entry{.MTime = mtime, .Base = base, .Dir = true}; }
Entry gone(int64_t mtime) { return Entry{.MTime = mtime, .Deleted = true}; }

struct Case {
  const char* name;
  std::optional<Entry> local;
  Entry remote;
  bool want;
};

TEST(Wants, DecisionTable) {
  const int64_t t = 1'700'000'000 * kSec;
  const Case cases[] = {
      // Both sides deleted (or never had it).
      {"missing vs deleted", std::nullopt, gone(t), false},
      {"deleted vs later deleted", gone(t), gone(t + 100 * kSec), false},
      // A remote deletion against a live entry compares with order(local).
      {"live file vs later deletion", file(t), gone(t + 1), true},
      {"live file vs deletion at same time", file(t), gone(t), false},
      {"live file vs earlier deletion", file(t), gone(t - 100 * kSec), false},
      {"deletion not later than local base", file(t, 10, t + 10 * kSec), gone(t + 5 * kSec), false},
      {"deletion later than local base", file(t, 10, t + 10 * kSec), gone(t + 11 * kSec), true},
      {"live dir vs later deletion", dir(t), gone(t + 1), true},
      // A remote live entry against a deletion compares with order(remote).
      {"missing vs live file", std::nullopt, file(t), true},
      {"missing vs live dir", std::nullopt, dir(t), true},
      {"deletion later than remote", gone(t + 1), file(t), false},
      {"deletion equal to remote", gone(t), file(t), true},
      {"deletion older than remote", gone(t - 1), file(t), true},
      {"deletion later than mtime but not base", gone(t + 5 * kSec), file(t, 10, t + 5 * kSec), true},
      {"deletion later than mtime and base", gone(t + 5 * kSec), dir(t, t + 4 * kSec), false},
      // Directories never replace or get replaced by live entries.
      {"dir vs newer file", dir(t), file(t + 100 * kSec), false},
      {"file vs newer dir", file(t), dir(t + 100 * kSec), false},
      {"dir vs newer dir", dir(t), dir(t + 100 * kSec), false},
      // Two live files: the 1.5 s tolerance, then size.
      {"remote 1.5 s newer and smaller", file(t, 10), file(t + kSlack, 1), true},
      {"remote 1.5 s older and larger", file(t, 10), file(t - kSlack, 99), false},
      {"remote just inside +1.5 s, larger", file(t, 10), file(t + kSlack - 1, 11), true},
      {"remote just inside +1.5 s, smaller", file(t, 10), file(t + kSlack - 1, 9), false},
      {"remote just inside -1.5 s, larger", file(t, 10), file(t - kSlack + 1, 11), true},
      {"same time, equal size, one origin", file(t, 10), file(t, 10), false},
      {"inside 1.5 s, equal size, one origin", file(t, 10), file(t + kSec, 10), false},
      // Equal sizes inside the tolerance from two devices: the later time,
      // then the lower device ID wins, so edits 0.2 s apart converge.
      {"two origins, remote 0.2 s later", file(t, 10, 0, "b"), file(t + kSec / 5, 10, 0, "a"), true},
      {"two origins, remote 0.2 s earlier", file(t, 10, 0, "a"), file(t - kSec / 5, 10, 0, "b"), false},
      {"two origins, same time, remote lower ID", file(t, 10, 0, "b"), file(t, 10, 0, "a"), true},
      {"two origins, same time, remote higher ID", file(t, 10, 0, "a"), file(t, 10, 0, "b"), false},
      {"remote much newer", file(t, 10), file(t + 3600 * kSec, 10), true},
      // Origins play no part.
      {"base ignored between live files", file(t, 10, t + 100 * kSec), file(t + 2 * kSec, 10), true},
      // Times from a peer can be anything; no overflow.
      {"extreme times, remote newest", file(INT64_MIN), file(INT64_MAX), true},
      {"extreme times, remote oldest", file(INT64_MAX), file(INT64_MIN, 99), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wants(c.local ? &*c.local : nullptr, c.remote), c.want) << c.name;
  }
}

// Each side runs the rule with the roles swapped: for two live files exactly
// one side pulls, except for one version known to both (same origin, equal
// size, times inside the tolerance), which neither pulls.
TEST(Wants, ExactlyOneSidePullsTwoVersions) {
  const int64_t t = 1'700'000'000 * kSec;
  for (int64_t d : std::initializer_list<int64_t>{-2 * kSlack, -kSlack, -kSlack + 1, -1, 0, 1, kSlack - 1, kSlack, 2 * kSlack}) {
    for (int64_t sa : {5, 10}) {
      for (int64_t sb : {5, 10}) {
        for (const char* ob : {"a", "b"}) {
          Entry a = file(t, sa, 0, "a"), b = file(t + d, sb, 0, ob);
          bool ab = wants(&a, b), ba = wants(&b, a);
          bool same = sa == sb && d > -kSlack && d < kSlack && std::string(ob) == "a";
          EXPECT_NE(ab && ba, true) << "d=" << d << " sizes " << sa << "," << sb << " origin " << ob;
          EXPECT_EQ(ab || ba, !same) << "d=" << d << " sizes " << sa << "," << sb << " origin " << ob;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm
