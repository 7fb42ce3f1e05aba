/*
 * Runs the trash code on real files in a sandbox made fresh for each test: stamps are formatted
 * and parsed, files are moved into the bin, their names are matched again, and old ones are
 * pruned. The stamp in the name links these steps, since the move writes it and both the listing
 * pattern and the age check read it back. Most tests take the clock once and pass that value on,
 * so the expected names can be worked out beforehand.
 */
#include "core/folder/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// Gives each test a data directory and a synced folder side by side in one sandbox. The sandbox
// member must stay first, because the two paths are initialised from it. The folder ID "f1" is
// fixed in binOf, so its result matches only moves made with that ID.
struct Bin {
  test::Sandbox box;
  std::string data = box.sub("data");
  std::string folder = box.sub("folder");
  std::string binOf(const std::string& rel) const { return data + "/trash/f1/" + rel; }
};

// Sets both access and modification time, on a link itself rather than its target. The time must
// not be before 1970: the remainder would then be negative, and utimensat refuses that. A failed
// assertion leaves only this helper, so the calling test carries on.
void setMTime(const std::string& path, SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(TrashStamp, RoundTripsAndRejectsMalformedStamps) {
  // A stamp holds whole seconds, so the fraction is dropped first; otherwise the parsed time would
  // fall short of t and the comparison would fail.
  auto t = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  std::string s = trashStamp(t);
  ASSERT_EQ(s.size(), 19u);
  ASSERT_TRUE(parseTrashStamp(s));
  EXPECT_EQ(*parseTrashStamp(s), t);

  // Some of these have the right shape but name no real time, such as 30 February or hour 24.
  // "2025-1-01 10-00-000" is still 19 characters long, so a length check alone would let it
  // through.
  for (const char* bad : {"2025-02-30 10-00-00", "2025-13-01 10-00-00", "2025-01-01 24-00-00",
                          "2025-01-01 10:00:00", "2025-1-01 10-00-000", "2025-01-01 10-00-0",
                          "abcd-01-01 10-00-00", ""})
    EXPECT_FALSE(parseTrashStamp(bad)) << bad;
  // 2024 is a leap year, so 29 February is a real date here.
  EXPECT_TRUE(parseTrashStamp("2024-02-29 23-59-59"));
}

TEST(MoveToTrash, NamesCarryStampAndKeepTheRelativeDirectory) {
  auto now = system_clock::now();
  std::string st = trashStamp(now);
  struct Case {
    // The stamp goes before the last dot only, so archive.tar.gz splits into "archive.tar" and
    // ".gz". For .bashrc the stem is empty and the binned name begins with a space.
    std::string rel, binRel;
  } cases[] = {
      {"a.txt", "a (" + st + ").txt"},
      {"docs/Report.final.docx", "docs/Report.final (" + st + ").docx"},
      {"archive.tar.gz", "archive.tar (" + st + ").gz"},
      {"x/y/README", "x/y/README (" + st + ")"},
      {".bashrc", " (" + st + ").bashrc"},
  };
  Bin b;
  for (const auto& c : cases) {
    b.box.write("folder/" + c.rel, "content of " + c.rel);
    // Passing the same now that produced st keeps the names equal even if the clock ticks over to
    // a new second during the loop.
    auto got = moveToTrash(b.data, "f1", b.folder, c.rel, now);
    ASSERT_TRUE(got) << c.rel << ": " << got.error().message();
    EXPECT_EQ(*got, b.binOf(c.binRel));
    EXPECT_EQ(b.box.read("data/trash/f1/" + c.binRel), "content of " + c.rel);
    EXPECT_FALSE(pathExists(b.folder + "/" + c.rel)) << c.rel;
  }
  // What a listing recognises: unnumbered names, with stem, stamp, extension.
  std::regex re(kTrashNamePattern);
  std::smatch m;
  // The match results point into this string, so it has to be a named variable that outlives them.
  std::string name = "archive.tar (" + st + ").gz";
  ASSERT_TRUE(std::regex_match(name, m, re));
  EXPECT_EQ(m[1].str(), "archive.tar");
  EXPECT_EQ(m[2].str(), st);
  EXPECT_EQ(m[3].str(), ".gz");
}

TEST(TrashName, MatcherAgreesWithTheListingPattern) {
  const std::string st = "2025-03-03 14-05-09";
  const std::string names[] = {
      "Report.final (" + st + ").docx", "README (" + st + ")", " (" + st + ").bashrc",
      "a (" + st + " 2).txt", "a (" + st + ").", "a (" + st + ").b.c", "x (" + st + ").y (" + st + ")",
      "x (" + st + ")(" + st + ").z", "(" + st + ").txt", "a (2025-03-03 14-05-9x).txt",
      "a (2025-03-03 14:05:09).txt", "a  (" + st + ")", "plain.txt", "", ")",
  };
  std::regex re(kTrashNamePattern);
  for (const auto& n : names) {
    std::smatch m;
    // The regular expression serves as the reference: the hand-written matcher must give the same
    // verdict and, on a match, the same three parts.
    bool want = std::regex_match(n, m, re);
    std::string stem, stamp, ext;
    EXPECT_EQ(matchTrashName(n, stem, stamp, ext), want) << n;
    if (!want) continue;
    EXPECT_EQ(stem, m[1].str()) << n;
    EXPECT_EQ(stamp, m[2].str()) << n;
    EXPECT_EQ(ext, m[3].str()) << n;
  }
}

TEST(MoveToTrash, SameNameInOneSecondGetsNumbersAndNeverOverwrites) {
  Bin b;
  auto now = system_clock::now();
  std::string st = trashStamp(now);
  // Each move takes the file away, so every round writes it anew with different content. With one
  // shared time the stamps collide, and the second and third files get " 2" and " 3".
  for (int i = 1; i <= 3; i++) {
    b.box.write("folder/d/a.txt", "v" + std::to_string(i));
    ASSERT_TRUE(moveToTrash(b.data, "f1", b.folder, "d/a.txt", now));
  }
  EXPECT_EQ(b.box.read("data/trash/f1/d/a (" + st + ").txt"), "v1");
  EXPECT_EQ(b.box.read("data/trash/f1/d/a (" + st + " 2).txt"), "v2");
  EXPECT_EQ(b.box.read("data/trash/f1/d/a (" + st + " 3).txt"), "v3");

  // Numbered names are not listed as stamped, but still age by their stamp.
  std::string numbered = "a (" + st + " 2).txt";
  EXPECT_FALSE(std::regex_match(numbered, std::regex(kTrashNamePattern)));
  struct stat s {};
  s.st_mtim.tv_sec = 1;  // far past: the stamp must win
  EXPECT_EQ(trashedAt(numbered, s), *parseTrashStamp(st));
}

TEST(MoveToTrash, RefusesWhenEveryNumberedNameIsTaken) {
  Bin b;
  auto now = system_clock::now();
  std::string st = trashStamp(now);
  b.box.write("data/trash/f1/a (" + st + ").txt", "old");
  // Together with the unnumbered name this occupies 998 names, the last being 998. The move must
  // then fail and leave the source where it was, rather than replace an old file.
  for (int n = 2; n <= 998; n++)
    b.box.write("data/trash/f1/a (" + st + " " + std::to_string(n) + ").txt", "old");
  b.box.write("folder/a.txt", "keep me");
  EXPECT_FALSE(moveToTrash(b.data, "f1", b.folder, "a.txt", now));
  EXPECT_EQ(b.box.read("folder/a.txt"), "keep me");
  EXPECT_EQ(b.box.read("data/trash/f1/a (" + st + " 998).txt"), "old");
}

TEST(MoveToTrash, PathsFromPeersCannotLeaveTheBin) {
  Bin b;
  b.box.write("folder/a.txt", "x");
  b.box.write("secret", "s");
  for (const char* rel : {"../secret", "/etc/passwd", "a/../../secret", "", "a\\b", "c:d"})
    EXPECT_FALSE(moveToTrash(b.data, "f1", b.folder, rel)) << rel;
  // The relative path is a valid one that exists, so only the folder ID can be the reason for the
  // refusal.
  for (const char* id : {"..", ".", "", "a/b", "../x"})
    EXPECT_FALSE(moveToTrash(b.data, id, b.folder, "a.txt")) << id;
  EXPECT_TRUE(pathExists(b.box.sub("secret")));
  EXPECT_TRUE(pathExists(b.folder + "/a.txt"));
}

TEST(MoveToTrash, CopiesAcrossFileSystems) {
  char tmpl[] = "/dev/shm/qmtrash-XXXXXX";
  if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  std::string other = tmpl;
  Bin b;
  struct stat s1, s2;
  ASSERT_EQ(::stat(other.c_str(), &s1), 0);
  ASSERT_EQ(::stat(b.box.path().c_str(), &s2), 0);
  // A rename works only within one file system. With equal device numbers the copying route would
  // not be reached, so the test is skipped, after removing the directory, which lies outside the
  // sandbox.
  if (s1.st_dev == s2.st_dev) {
    test::removeAll(other);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  std::string big(300'000, 'q');
  ASSERT_TRUE(makeDirs(other + "/sub"));
  ASSERT_TRUE(writeFileAtomic(other + "/sub/big.bin", big));
  auto now = system_clock::now();
  auto got = moveToTrash(b.data, "f1", other, "sub/big.bin", now);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*readFile(*got), big);
  EXPECT_FALSE(pathExists(other + "/sub/big.bin"));
  test::removeAll(other);
}

TEST(PruneTrash, RemovesOnlyFilesOlderThanThirtyDays) {
  Bin b;
  auto now = system_clock::now();
  // Ages count back from the same now that pruneTrash receives, so 29 and 31 days fall one day
  // either side of the limit.
  auto days = [&](int d) { return now - hours(24 * d); };
  std::string young = "data/trash/f1/d/young (" + trashStamp(days(29)) + ").txt";
  std::string old = "data/trash/f1/d/old (" + trashStamp(days(31)) + ").txt";
  std::string oldNumbered = "data/trash/f1/old (" + trashStamp(days(31)) + " 2).txt";
  std::string plainOld = "data/trash/f2/e/plain-old.txt";
  std::string plainNew = "data/trash/f2/plain-new.txt";
  for (const auto& p : {young, old, oldNumbered, plainOld, plainNew}) b.box.write(p, "x");
  // File times contradict the stamps: the stamp decides where there is one.
  setMTime(b.box.sub(young), days(40));
  setMTime(b.box.sub(old), now);
  // This name has no stamp, so its file time decides; plain-new.txt keeps the time of its writing
  // and stays.
  setMTime(b.box.sub(plainOld), days(31));

  pruneTrash(b.data, now);

  EXPECT_TRUE(pathExists(b.box.sub(young)));
  EXPECT_TRUE(pathExists(b.box.sub(plainNew)));
  EXPECT_FALSE(pathExists(b.box.sub(old)));
  EXPECT_FALSE(pathExists(b.box.sub(oldNumbered)));
  EXPECT_FALSE(pathExists(b.box.sub(plainOld)));
  // The bin's tree stays, even where it is now empty.
  EXPECT_TRUE(pathExists(b.box.sub("data/trash/f1/d")));
  EXPECT_TRUE(pathExists(b.box.sub("data/trash/f2/e")));
}

}  // namespace
}  // namespace qm
