/*
 * Runs the listing, restoring and deleting of recovered files against real files in a sandbox. A
 * deleted file lies in the bin under data/trash, then the ID of its folder, then its path inside
 * that folder with a time stamp in the name. The tests fill the bin through moveToTrash or by
 * writing stamped names by hand, then call the function with a bin path and compare the result,
 * the disk and the number of notify calls. Restoring looks up the folder ID in the list passed in,
 * so the same bin file can be restorable or refused depending on that list.
 */
#include "core/app/recovered.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/folder/trash.h"
#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using std::chrono::system_clock;

struct Fixture {
  test::Sandbox box;
  // box must be declared before these members, because their initialisers run in declaration order
  // and take their paths from it.
  std::string data = box.sub("data");
  std::string docs = box.sub("Docs");
  std::vector<Folder> folders = {{"f1", "Docs", docs, "Docs", false}};
  int notified = 0;
  // The lambda holds this, so the fixture has to stay where it was built; a copy would still count
  // into the original.
  std::function<void()> notify = [this] { notified++; };

  // Puts rel of Docs into the bin the way sync does; returns the bin path.
  std::string trash(const std::string& rel, const std::string& content,
                    SysTime when = system_clock::now()) {
    box.write("Docs/" + rel, content);
    auto p = moveToTrash(data, "f1", docs, rel, when);
    EXPECT_TRUE(p);
    // A failed move is reported by the EXPECT above and gives an empty path, so the error is not
    // dereferenced.
    return p ? *p : "";
  }
};

int64_t ms(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(Recovered, ListsBinFilesNewestFirst) {
  Fixture f;
  // The stamp in a bin name holds whole seconds. Without the floor, the milliseconds compared
  // below would not survive the way through the name.
  auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  auto older = now - std::chrono::hours(50);
  std::string a = f.trash("sub/dir/notes.txt", "12345", older);
  std::string b = f.trash("archive.tar.gz", "xy", now);
  // A file without a stamp, from a folder no longer synced.
  f.box.write("data/trash/gone/x/plain.bin", "abc");
  // With no stamp in the name, When is the file's modification time, the second entry here:
  // 1'700'000'000 seconds come back as 1'700'000'000'000 ms.
  struct timespec ts[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.box.sub("data/trash/gone/x/plain.bin").c_str(), ts, 0), 0);
  // Files directly in the bin belong to no folder and are not listed.
  f.box.write("data/trash/stray.txt", "s");

  auto list = Recovered(f.data, f.folders);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (RecoveredFile{b, "Docs", "f1", "archive.tar.gz", "archive.tar.gz", ms(now), 2,
                                    ms(now) + kRecoveredKeepMs}));
  EXPECT_EQ(list[1], (RecoveredFile{a, "Docs", "f1", "sub/dir/notes.txt", "notes.txt", ms(older), 5,
                                    ms(older) + kRecoveredKeepMs}));
  EXPECT_EQ(list[2].Folder, "A folder no longer synced");
  EXPECT_EQ(list[2].Rel, "x/plain.bin");
  EXPECT_EQ(list[2].When, 1'700'000'000'000);

  auto j = list[2].toJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // This order is not alphabetical, so toJson has to keep the order in which the keys were put in.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "folder", "folder_id", "rel", "name", "when",
                                            "size", "expires"}));
}

TEST(Recovered, NumberedBinNameIsListedUnderItsFullName) {
  Fixture f;
  auto now = system_clock::now();
  f.trash("a.txt", "1", now);
  // Same name and same time as the file before it, so the stamped name is taken and the bin adds a
  // number inside the brackets.
  std::string second = f.trash("a.txt", "2", now);
  for (const auto& r : Recovered(f.data, f.folders)) {
    if (r.Path != second) continue;
    EXPECT_EQ(r.Name, "a (" + trashStamp(now) + " 2).txt");
    return;
  }
  FAIL() << "numbered file not listed";
}

TEST(RestoreRecovered, RecreatesDirectoriesAndPicksAFreeNameBesideExistingFiles) {
  Fixture f;
  std::vector<std::string> want = {"notes.txt", "notes (recovered).txt",
                                   "notes (recovered 2).txt", "notes (recovered 3).txt"};
  auto t = system_clock::now() - std::chrono::hours(1);
  std::vector<std::string> bins;
  for (size_t i = 0; i < want.size(); i++) {
    // One second apart, the four bin names differ, yet each reduces to notes.txt once its stamp is
    // removed.
    std::string stamp = trashStamp(t + std::chrono::seconds(i));
    // Written straight into the bin, so Docs/a does not exist yet and the first restore has to
    // create a/b.
    bins.push_back(f.box.write("data/trash/f1/a/b/notes (" + stamp + ").txt", "v" + std::to_string(i)));
  }
  ASSERT_FALSE(pathExists(f.docs + "/a"));
  // Each restore stays in the folder, so every later one needs a new name.
  for (size_t i = 0; i < want.size(); i++) {
    auto got = RestoreRecovered(f.data, f.folders, bins[i], f.notify);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, f.docs + "/a/b/" + want[i]);
    EXPECT_EQ(f.box.read("Docs/a/b/" + want[i]), "v" + std::to_string(i));
    EXPECT_FALSE(pathExists(bins[i]));
  }
  EXPECT_EQ(f.notified, 4);
  EXPECT_TRUE(Recovered(f.data, f.folders).empty());

  // A name without an extension.
  std::string bin = f.trash("README", "r1");
  // Takes the original name again, so the restore must pick another one and leave this content
  // alone.
  f.box.write("Docs/README", "current");
  auto got = RestoreRecovered(f.data, f.folders, bin, f.notify);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, f.docs + "/README (recovered)");
  EXPECT_EQ(f.box.read("Docs/README"), "current");
}

TEST(RestoreRecovered, RefusesWhatItCannotPutBack) {
  Fixture f;
  std::string bin = f.trash("n.txt", "x");
  f.box.write("data/trash/gone/n.txt", "y");
  // Hand-made bin names that would reduce to ".." or "" must not escape.
  f.box.write("data/trash/f1/. (2025-01-01 10-00-00).", "z");
  f.box.write("data/trash/f1/ (2025-01-01 10-00-00)", "z");

  struct Case {
    // An empty err accepts whatever message comes with the refusal. The folder list is set per
    // case, so the last use of bin can be refused just because the list is empty.
    std::string path, err;
    std::vector<Folder> folders;
  } cases[] = {
      {f.data + "/trash/f1/missing.txt", "That recovered file is no longer there.", f.folders},
      {f.docs + "/n.txt", "That recovered file is no longer there.", f.folders},
      {f.data + "/trash/f1/../f1/" + bin.substr(bin.rfind('/') + 1),
       "That recovered file is no longer there.", f.folders},
      {f.data + "/trash/gone/n.txt", "Its folder is no longer synced on this device.", f.folders},
      {bin, "Its folder is no longer synced on this device.", {}},
      {f.data + "/trash/f1/. (2025-01-01 10-00-00).", "", f.folders},
      {f.data + "/trash/f1/ (2025-01-01 10-00-00)", "", f.folders},
  };
  for (const auto& c : cases) {
    auto got = RestoreRecovered(f.data, c.folders, c.path, f.notify);
    ASSERT_FALSE(got) << c.path << " -> " << *got;
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().message(), c.err) << c.path;
    }
    // The skipped cases include a path with no file behind it, so existence is checked for the
    // other refusals.
    if (c.err != "That recovered file is no longer there.") {
      EXPECT_TRUE(pathExists(c.path)) << "a refused restore keeps the bin file: " << c.path;
    }
  }
  EXPECT_EQ(f.notified, 0);
  EXPECT_TRUE(pathExists(bin));
  EXPECT_FALSE(pathExists(f.box.sub("z")));
}

TEST(DeleteRecovered, DeletesInsideTheBinOnly) {
  Fixture f;
  std::string bin = f.trash("d/n.txt", "x");
  f.box.write("data/trash-other/victim", "v");
  f.box.write("data/config.json", "c");
  f.box.write("outside/victim", "v");
  // The link lies inside the bin but leads out of it, so a comparison of path text alone would let
  // link/victim through.
  ASSERT_EQ(::symlink(f.box.sub("outside").c_str(), f.box.sub("data/trash/f1/link").c_str()), 0);

  // trash-other shares just the leading text of trash, the second path climbs out with .., the
  // third leaves through the link, and the last two are the data directory itself and a relative
  // path.
  for (std::string p : {f.data + "/trash-other/victim", f.data + "/trash/../config.json",
                        f.data + "/trash/f1/link/victim", f.data, std::string("relative")}) {
    auto st = DeleteRecovered(f.data, p, f.notify);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().message(), "not a recovered file");
  }
  EXPECT_EQ(f.notified, 0);
  EXPECT_TRUE(pathExists(f.box.sub("data/trash-other/victim")));
  EXPECT_TRUE(pathExists(f.box.sub("data/config.json")));
  EXPECT_TRUE(pathExists(f.box.sub("outside/victim")));

  EXPECT_TRUE(DeleteRecovered(f.data, bin, f.notify));
  EXPECT_FALSE(pathExists(bin));
  // A directory that still holds files is not removed; the change is signalled
  // either way.
  EXPECT_FALSE(DeleteRecovered(f.data, f.data + "/trash/f1", f.notify));
  EXPECT_TRUE(DeleteRecovered(f.data, f.data + "/trash/f1/d", f.notify));
  EXPECT_FALSE(pathExists(f.data + "/trash/f1/d"));
  // One for the file, one for the refused f1, which still held d and link, and one for d, empty by
  // then.
  EXPECT_EQ(f.notified, 3);
}

}  // namespace
}  // namespace qm
