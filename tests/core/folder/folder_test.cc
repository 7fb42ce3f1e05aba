#include "core/folder/folder.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/folder/casefold.h"
#include "platform/base/file.h"
#include "platform/fs/watcher.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using test::Sandbox;
using test::waitFor;

constexpr int64_t kSec = 1'000'000'000;

int64_t realNow() { return test::wallNowNs(); }
using test::setMTime;

// Runs fn on a thread without the capabilities that let root read any
// directory, so permission tests mean the same for root and other users.
template <class F>
void withoutDacOverride(F fn) {
  std::thread t([&] {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) d[cap / 32].effective &= ~(1u << (cap % 32));
      syscall(SYS_capset, &h, d);  // per thread on Linux
    }
    fn();
  });
  t.join();
}

class StringReader : public Reader {
public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (pos_ >= s_.size()) return fail(errEOF);
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

private:
  std::string s_;
  size_t pos_ = 0;
};

// The summary as the index says it should be.
FolderSummary summaryOf(const Index& idx, int64_t gen) {
  FolderSummary s{.gen = gen};
  for (const auto& [_, e] : idx)
    if (!e.Deleted && !e.Dir) ++s.liveFiles, s.liveBytes += e.Size;
  return s;
}

class FolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = sb.sub("f");
    data = sb.sub("data");
    ASSERT_TRUE(makeDirs(dir));
    clock = realNow();
  }
  void TearDown() override {
    if (fs) fs->stop();
  }

  std::shared_ptr<FolderState> make(FolderOptions o = {}) {
    if (!o.now) o.now = [this] { return clock.load(); };
    return newFolderState(data, "me", [this] { ++changedCalls; }, FolderRecord{"fid", "Docs", dir, "", false},
                          std::move(o));
  }
  // A file whose time lies well before the scans, so it is not fresh.
  void put(const std::string& rel, const std::string& body = "x", int64_t age = 60 * kSec) {
    std::string p = sb.write("f/" + rel, body);
    setMTime(p, clock - age);
  }
  void advance(double secs) { clock += int64_t(secs * kSec); }
  Entry at(const std::string& rel) {
    auto s = fs->snapshot();
    auto it = s.find(rel);
    EXPECT_NE(it, s.end()) << rel;
    return it == s.end() ? Entry{} : it->second;
  }
  bool has(const std::string& rel) { return fs->snapshot().count(rel) > 0; }
  size_t deletions() {
    size_t n = 0;
    for (auto& [k, e] : fs->snapshot()) n += e.Deleted;
    return n;
  }
  // Scans repeatedly across more than the confirmation delay.
  void scanAcross(double secs = 3) {
    fs->scan();
    advance(secs);
    fs->scan();
  }
  void writeIndex(const std::string& json) {
    ASSERT_TRUE(makeDirs(data + "/index"));
    ASSERT_TRUE(writeFileAtomic(data + "/index/fid.json", json));
  }

  Sandbox sb;
  std::string dir, data;
  std::atomic<int64_t> clock{0};
  std::atomic<int> changedCalls{0};
  std::shared_ptr<FolderState> fs;
};

TEST_F(FolderTest, FirstScanIndexesTreeAndWritesIndexFile) {
  put("a.txt", "hello");
  put("sub/b.bin", "1234567");
  put("sub/deep/c");
  for (const char* n : {"Thumbs.db", "x.PART", "~$doc.docx", ".~lock.a#", ".quillmere-tmp-0123456789ab",
                        "dl.Crdownload", "desktop.ini", "bad:name", "back\\slash", "bad\xff"})
    put(n);
  put("x:y/inner");          // a directory that fails safeRel is not entered
  put(".git/HEAD");          // skipped folder names are not entered
  put("node_modules/m.js");
  sb.write("f/fresh.txt", "new");  // written just now: left for the re-scan
  fs = make();
  fs->scan();

  auto s = fs->snapshot();
  std::set<std::string> keys;
  for (auto& [k, e] : s) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"a.txt", "sub", "sub/b.bin", "sub/deep", "sub/deep/c"}));
  EXPECT_EQ(at("a.txt"), (Entry{.Size = 5, .MTime = clock - 60 * kSec, .Origin = "me"}));
  EXPECT_EQ(at("sub"), (Entry{.MTime = clock, .Origin = "me", .Dir = true}));
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_TRUE(fs->scannedOnce());
  EXPECT_EQ(fs->Gen(), clock.load());
  EXPECT_TRUE(waitFor([&] { return changedCalls == 1; }, std::chrono::seconds(5)));

  auto text = readFile(data + "/index/fid.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  Json j = Json::parse(*text);
  EXPECT_EQ(j["gen"].get<int64_t>(), clock.load());
  EXPECT_EQ(j["files"]["sub/b.bin"], entryToJson(at("sub/b.bin")));
  struct stat st;
  ASSERT_EQ(::stat((data + "/index/fid.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(data + "/index/fid.root").value_or(""), folderIdentity(dir));

  // A new state over the same data directory loads the same index.
  auto again = make();
  EXPECT_EQ(again->snapshot(), s);
  EXPECT_EQ(again->Gen(), clock.load());

  // The fresh file is taken once old enough; then an unchanged tree changes nothing.
  advance(10);
  fs->scan();
  EXPECT_TRUE(has("fresh.txt"));
  int64_t gen = fs->Gen();
  advance(10);
  fs->scan();
  EXPECT_EQ(fs->Gen(), gen);
  EXPECT_TRUE(waitFor([&] { return changedCalls == 2; }, std::chrono::seconds(5)));
}

TEST_F(FolderTest, UnreadableOrMissingIndexFileGivesEmptyIndex) {
  const char* bad[] = {nullptr, "not json", R"({"gen":5})", R"({"gen":5,"files":null})", R"({"gen":5,"files":{)"};
  for (const char* text : bad) {
    std::filesystem::remove_all(data);
    if (text) writeIndex(text);
    auto f = make();
    EXPECT_TRUE(f->snapshot().empty()) << (text ? text : "absent");
    EXPECT_EQ(f->Gen(), clock.load()) << (text ? text : "absent");
  }
  // Unknown keys are ignored; unsafe index keys are dropped.
  writeIndex(R"({"gen":5,"x":[1,{"a":2}],"files":{"a":{"s":1,"m":2,"z":{"q":[3]}},"../up":{"s":1}}})");
  auto f = make();
  EXPECT_EQ(f->Gen(), 5);
  EXPECT_EQ(f->snapshot(), (Index{{"a", Entry{.Size = 1, .MTime = 2}}}));
}

// The index file as the folder writes it, and the same document spelt other
// ways, load the same; what is not JSON, or not valid UTF-8, is set aside.
TEST_F(FolderTest, IndexFileLoadsTheSameHoweverItIsSpelt) {
  Index want{{"a", Entry{.Size = 1, .MTime = 2}},
             {"dir/q\"t\n\x01\xc3\xa9", Entry{.MTime = 3, .Base = 9, .Origin = "dev\"1", .Deleted = true}},
             {"dir", Entry{.MTime = -4, .Origin = "me", .Dir = true}}};
  std::string own = "{\"gen\":7,\"files\":{";
  for (const auto& [rel, e] : want) {
    if (own.back() != '{') own += ',';
    appendJsonString(own, rel);
    own += ':';
    appendEntryJson(own, e);
  }
  own += "}}";
  const std::string odd = R"({ "files" : { "a" : {"m":2, "s":1},
    "dir/q\"t\n\u0001\u00e9": {"b":9,"o":"dev\"1","d":true,"m":3,"s":0,"dir":false},
    "dir": {"dir":true,"o":"\u006de","m":-4} }, "gen" : 7 }
  )";
  struct Case {
    std::string text;
    std::optional<Index> files;  // nullopt: set aside
    int64_t gen = 7;
  };
  const std::vector<Case> cases = {
      {own, want},
      {odd, want},
      {R"({"gen":7,"files":{}})", Index{}},
      {R"({"gen":-3,"files":{"a":{"s":1,"m":2},"a":{"s":5,"m":6}}})", Index{{"a", Entry{.Size = 5, .MTime = 6}}}, -3},
      {R"({"gen":7,"files":{"../up":{"s":1,"m":2},"b\/c":{"s":1,"m":2}}})", Index{{"b/c", Entry{.Size = 1, .MTime = 2}}}},
      {R"({"gen":99999999999999999999,"files":{"a":{"s":1,"m":2}}})", Index{{"a", Entry{.Size = 1, .MTime = 2}}}, 0},
      {R"({"gen":7,"files":{"a":{"s":01,"m":2}}})", std::nullopt},
      {R"({"gen":7,"files":{"a":{"s":1.5,"m":2}}})", Index{{"a", Entry{.MTime = 2}}}},
      {R"({"gen":7,"files":{}}x)", std::nullopt},
      {"{\"gen\":7,\"files\":{\"a\":{\"s\":1,\"m\":2,\"o\":\"\xff\"}}}", std::nullopt},
      {"{\"gen\":7,\"files\":{\"a\x01\":{\"s\":1,\"m\":2}}}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data);
    writeIndex(c.text);
    auto f = make();
    EXPECT_EQ(f->snapshot(), c.files.value_or(Index{})) << c.text;
    EXPECT_EQ(f->Gen(), c.files && c.gen ? c.gen : clock.load()) << c.text;
    EXPECT_EQ(std::filesystem::exists(data + "/index/fid.json"), c.files.has_value()) << c.text;
  }
}

TEST_F(FolderTest, DeletionConfirmedTwoSecondsAfterFirstMiss) {
  put("a");
  put("b");
  put("keep");
  fs = make();
  fs->scan();
  ::unlink((dir + "/a").c_str());
  ::unlink((dir + "/b").c_str());
  fs->scan();
  int64_t firstMiss = clock;
  EXPECT_EQ(deletions(), 0u);

  advance(1.9);
  fs->scan();
  EXPECT_EQ(deletions(), 0u);
  put("b");  // b comes back before confirmation: its pending miss is forgotten

  advance(0.1);
  fs->scan();
  EXPECT_EQ(at("a"), (Entry{.MTime = firstMiss, .Origin = "me", .Deleted = true}));
  EXPECT_FALSE(at("b").Deleted);
  EXPECT_EQ(fs->Gen(), clock.load());

  ::unlink((dir + "/b").c_str());
  fs->scan();
  int64_t secondMiss = clock;
  advance(2);
  fs->scan();
  EXPECT_EQ(at("b").MTime, secondMiss);
  EXPECT_TRUE(at("b").Deleted);

  // Re-created with a time older than its deletion: still sorts after it.
  put("b", "zz", 600 * kSec);
  fs->scan();
  EXPECT_EQ(at("b"), (Entry{.Size = 2, .MTime = clock - 600 * kSec, .Base = secondMiss, .Origin = "me"}));
  EXPECT_EQ(at("b").order(), secondMiss);
  // Deleted directories keep their kind.
  put("d/x");
  fs->scan();
  std::filesystem::remove_all(dir + "/d");
  scanAcross();
  EXPECT_EQ(at("d"), (Entry{.MTime = clock - 3 * kSec, .Origin = "me", .Deleted = true, .Dir = true}));
}

TEST_F(FolderTest, TimeChangesBelowSlackAndFreshFiles) {
  put("a", "same");
  fs = make();
  fs->scan();
  Entry before = at("a");
  int64_t gen = fs->Gen();

  setMTime(dir + "/a", before.MTime + kSec + kSec / 4);  // 1.25 s later, same size
  advance(5);
  fs->scan();
  EXPECT_EQ(at("a"), before);
  EXPECT_EQ(fs->Gen(), gen);

  setMTime(dir + "/a", before.MTime + kSec + kSec / 2);  // 1.5 s: a new version
  fs->scan();
  EXPECT_EQ(at("a").MTime, before.MTime + kSec + kSec / 2);

  // Younger than 1.5 s or in the future: not indexed, not counted, not missing.
  put("young", "y", kSec);
  put("future", "f", -10 * kSec);
  put("a", "other", kSec);  // rewritten just now: neither recorded nor taken as missing
  advance(2.5);
  put("young", "y", kSec);
  put("a", "other", kSec);
  fs->scan();
  EXPECT_FALSE(has("young"));
  EXPECT_FALSE(has("future"));
  EXPECT_EQ(at("a"), (Entry{.Size = 4, .MTime = before.MTime + kSec + kSec / 2, .Origin = "me"}));
  advance(1);
  fs->scan();
  EXPECT_TRUE(has("young"));
  EXPECT_FALSE(has("future"));
  EXPECT_EQ(at("a").Size, 5);
}

TEST_F(FolderTest, FolderNotFound) {
  put("a");
  fs = make();
  fs->scan();
  ASSERT_EQ(::rename(dir.c_str(), (dir + ".away").c_str()), 0);
  scanAcross();
  EXPECT_EQ(fs->Problem(), kProblemNotFound);
  EXPECT_EQ(deletions(), 0u);
  EXPECT_TRUE(waitFor([&] { return changedCalls == 2; }, std::chrono::seconds(5)));
  auto lk = fs->lock();
  auto st = fs->checkRootLocked(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errWrongFolder));
}

TEST_F(FolderTest, EmptyDirectoryMountedInPlaceIsNotTheSyncedFolder) {
  put("a");
  put("s/b");
  fs = make();
  fs->scan();
  std::string oldId = folderIdentity(dir);
  ASSERT_EQ(::rename(dir.c_str(), (dir + ".away").c_str()), 0);
  ASSERT_TRUE(makeDirs(dir));
  ASSERT_NE(folderIdentity(dir), oldId);
  put("s/b");  // partly there: still not the synced folder
  scanAcross();
  EXPECT_EQ(fs->Problem(), kProblemWrongFolder);
  EXPECT_EQ(deletions(), 0u);
  {
    auto lk = fs->lock();
    EXPECT_EQ(fs->lackingLocked(), 1u);
    auto st = fs->checkRootLocked(true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errWrongFolder));
  }
  EXPECT_EQ(readFile(data + "/index/fid.root").value_or(""), oldId);

  // The drive comes back: all is well again, nothing was lost.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(::rename((dir + ".away").c_str(), dir.c_str()), 0);
  scanAcross();
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_EQ(deletions(), 0u);
  auto lk = fs->lock();
  EXPECT_TRUE(fs->checkRootLocked(false));
}

TEST_F(FolderTest, FullCopyInPlaceIsAdopted) {
  put("a", "1");
  put("s/b", "22");
  fs = make();
  fs->scan();
  std::string oldId = folderIdentity(dir);
  ASSERT_EQ(::rename(dir.c_str(), (dir + ".away").c_str()), 0);
  put("a", "1");
  put("s/b", "22");
  put("s/new", "333");
  std::string newId = folderIdentity(dir);
  ASSERT_NE(newId, oldId);
  scanAcross();
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_EQ(deletions(), 0u);
  EXPECT_TRUE(has("s/new"));
  EXPECT_EQ(readFile(data + "/index/fid.root").value_or(""), newId);
  auto lk = fs->lock();
  EXPECT_EQ(fs->rootIDLocked(), newId);
  EXPECT_TRUE(fs->checkRootLocked(false));
}

TEST(FolderIdentity, FormAndMatching) {
  Sandbox sb;
  std::string d = sb.sub("d");
  ASSERT_TRUE(makeDirs(d));
  struct stat st;
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  std::string id = folderIdentity(d);
  std::string head = std::to_string(st.st_ino) + ":" + std::to_string(st.st_dev) + ":";
  ASSERT_TRUE(id.starts_with(head)) << id;
  EXPECT_EQ(id.size(), head.size() + 16) << id;
  EXPECT_EQ(folderIdentity(sb.write("file", "x")), "");
  EXPECT_EQ(folderIdentity(sb.sub("absent")), "");

  struct Case {
    const char* recorded;
    const char* current;
    bool same;
  };
  const Case cases[] = {
      {"12:2049:0123456789abcdef", "12:2049:0123456789abcdef", true},
      {"12", "12:2049:0123456789abcdef", true},   // recorded before device and fsid were part of it
      {"12", "13:2049:0123456789abcdef", false},
      {"1", "12:2049:0123456789abcdef", false},   // the whole inode number, not a prefix
      {"12", "123:2049:0123456789abcdef", false},
      {"12:2050:0123456789abcdef", "12:2049:0123456789abcdef", false},  // another disk
      {"12:2049:0123456789abcdee", "12:2049:0123456789abcdef", false},  // a new tmpfs on a reused device number
      {"12:2049:0123456789abcdef", "", false},
      {"", "12:2049:0123456789abcdef", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameFolderIdentity(c.recorded, c.current), c.same) << c.recorded << " vs " << c.current;
}

TEST_F(FolderTest, OldRootIdentityMatchesAndIsUpgradedAtTheNextCleanScan) {
  put("a");
  put("s/b");
  fs = make();
  fs->scan();
  fs->stop();
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  std::string old = std::to_string(st.st_ino);
  ASSERT_TRUE(writeFileAtomic(data + "/index/fid.root", old));
  fs = make();
  {
    auto lk = fs->lock();
    EXPECT_EQ(fs->rootIDLocked(), old);
    EXPECT_TRUE(fs->checkRootLocked(false));
  }
  // Everything gone: the old identity still names this folder, so the scan
  // reports it emptied (not another folder), and an unclean scan keeps the
  // old identity on disk.
  ::unlink((dir + "/a").c_str());
  std::filesystem::remove_all(dir + "/s");
  scanAcross();
  EXPECT_EQ(fs->Problem(), kProblemEmptied);
  EXPECT_EQ(readFile(data + "/index/fid.root").value_or(""), old);
  // One file back: a clean scan with a file still missing records its
  // deletion and the full identity.
  put("s/b");
  scanAcross();
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_TRUE(at("a").Deleted);
  EXPECT_EQ(readFile(data + "/index/fid.root").value_or(""), folderIdentity(dir));
  auto lk = fs->lock();
  EXPECT_EQ(fs->rootIDLocked(), folderIdentity(dir));
}

// The recorded identity differs from the folder's only in device or file
// system, as when another disk's root (same inode number) is mounted there.
TEST_F(FolderTest, SameInodeOnAnotherDeviceOrFileSystemIsNotTheSyncedFolder) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& ino, const std::string& dev, std::string fsid)> recorded;
  };
  const Case cases[] = {
      {"another device", [](auto& ino, auto& dev, auto fsid) { return ino + ":" + dev + "1:" + fsid; }},
      {"another file system",
       [](auto& ino, auto& dev, auto fsid) {
         fsid.back() = fsid.back() == '0' ? '1' : '0';
         return ino + ":" + dev + ":" + fsid;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs) fs->stop();
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(dir);
    put("a");
    put("s/b");
    fs = make();
    fs->scan();
    fs->stop();
    std::string cur = folderIdentity(dir);
    auto c1 = cur.find(':'), c2 = cur.rfind(':');
    std::string recorded = c.recorded(cur.substr(0, c1), cur.substr(c1 + 1, c2 - c1 - 1), cur.substr(c2 + 1));
    ASSERT_NE(recorded, cur);
    ASSERT_TRUE(writeFileAtomic(data + "/index/fid.root", recorded));

    fs = make();
    ::unlink((dir + "/a").c_str());
    scanAcross();
    EXPECT_EQ(fs->Problem(), kProblemWrongFolder);
    EXPECT_EQ(deletions(), 0u);
    {
      auto lk = fs->lock();
      auto st = fs->checkRootLocked(true);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(errWrongFolder));
    }
    EXPECT_EQ(readFile(data + "/index/fid.root").value_or(""), recorded);

    // Holding everything again (the same disk under a new device number):
    // adopted, nothing deleted.
    put("a");
    scanAcross();
    EXPECT_EQ(fs->Problem(), "");
    EXPECT_EQ(deletions(), 0u);
    EXPECT_EQ(readFile(data + "/index/fid.root").value_or(""), cur);
  }
}

TEST_F(FolderTest, UnreadableDirectoriesProtectOnlyTheirOwnPaths) {
  put("locked/a");
  put("locked/deep/b");
  put("gone");
  put("keep");
  fs = make();
  fs->scan();
  ASSERT_EQ(::chmod((dir + "/locked").c_str(), 0), 0);
  ::unlink((dir + "/gone").c_str());
  bool readable = false;
  withoutDacOverride([&] {
    int probe = ::open((dir + "/locked").c_str(), O_RDONLY | O_DIRECTORY);
    readable = probe >= 0;
    if (probe >= 0) ::close(probe);
    scanAcross();
  });
  ::chmod((dir + "/locked").c_str(), 0755);
  if (readable) GTEST_SKIP() << "cannot make a directory unreadable here";
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_FALSE(at("locked/a").Deleted);
  EXPECT_FALSE(at("locked/deep/b").Deleted);
  EXPECT_TRUE(at("gone").Deleted);  // the readable part is scanned as usual

  // The whole folder unreadable: the problem text and no deletions at all.
  ::unlink((dir + "/keep").c_str());
  ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
  withoutDacOverride([&] { scanAcross(); });
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(fs->Problem(), kProblemUnreadable);
  EXPECT_FALSE(at("keep").Deleted);
  EXPECT_EQ(deletions(), 1u);
}

TEST_F(FolderTest, SkippedNamesLinksAndIgnoredNames) {
  // Entries a peer sent under skipped folders, and a live entry with an
  // ignored name, stay live.
  writeIndex(R"({"gen":1,"files":{)"
             R"("node_modules":{"s":0,"m":1,"dir":true},"node_modules/m.js":{"s":1,"m":1},)"
             R"(".git/HEAD":{"s":1,"m":1},"System Volume Information/x":{"s":1,"m":1},)"
             R"("Thumbs.db":{"s":1,"m":1},"got.part":{"s":1,"m":1}}})");
  put("node_modules/m.js");
  put(".git/HEAD");
  ASSERT_TRUE(makeDirs(dir + "/System Volume Information"));
  put("Thumbs.db");
  put("docs/a");
  put("docs/b");
  put("plain.txt");
  fs = make();
  fs->scan();
  // docs becomes a symbolic link; plain.txt is renamed to an ignored name.
  std::filesystem::remove_all(dir + "/docs");
  ASSERT_EQ(::symlink("/", (dir + "/docs").c_str()), 0);
  ASSERT_EQ(::rename((dir + "/plain.txt").c_str(), (dir + "/plain.txt.Part").c_str()), 0);
  scanAcross();
  EXPECT_EQ(fs->Problem(), "");
  for (const char* rel : {"node_modules/m.js", ".git/HEAD", "System Volume Information/x", "Thumbs.db",
                          "docs", "docs/a", "docs/b"})
    EXPECT_FALSE(at(rel).Deleted) << rel;
  EXPECT_TRUE(at("got.part").Deleted);  // a live ignored-name entry absent on disk is deleted as usual
  EXPECT_TRUE(at("plain.txt").Deleted);
  EXPECT_FALSE(has("plain.txt.Part"));
  EXPECT_EQ(deletions(), 2u);
}

TEST_F(FolderTest, EmptiedFolderRecordsNoDeletions) {
  put("a");
  put("s/b");
  put("s/c");
  fs = make();
  fs->scan();
  ::unlink((dir + "/a").c_str());
  std::filesystem::remove_all(dir + "/s");
  scanAcross();
  EXPECT_EQ(fs->Problem(), kProblemEmptied);
  EXPECT_EQ(deletions(), 0u);
  {
    auto lk = fs->lock();
    auto st = fs->checkRootLocked(false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errFolderEmpty));
    EXPECT_TRUE(fs->checkRootLocked(true));  // deletions from peers still apply
  }
  // Putting one file back ends the condition; the rest is deleted as usual.
  put("s/b");
  scanAcross();
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_TRUE(at("a").Deleted);
  EXPECT_TRUE(at("s/c").Deleted);
  EXPECT_FALSE(at("s/b").Deleted);
  EXPECT_FALSE(at("s").Deleted);
}

TEST_F(FolderTest, AdoptBaseAndRemoved) {
  put("a");
  fs = make();
  fs->scan();
  int64_t gen = fs->Gen();
  fs->adoptBase("a", 5);
  EXPECT_EQ(at("a").Base, 5);
  fs->adoptBase("a", 3);
  EXPECT_EQ(at("a").Base, 5);
  fs->adoptBase("missing", 9);
  EXPECT_FALSE(has("missing"));
  EXPECT_EQ(fs->Gen(), gen);
  fs->save();
  EXPECT_EQ(make()->snapshot().at("a").Base, 5);

  // Once removed, scans and saves do nothing.
  fs->setRemoved();
  ::unlink((dir + "/a").c_str());
  scanAcross();
  EXPECT_FALSE(at("a").Deleted);
  fs->adoptBase("a", 50);
  EXPECT_EQ(at("a").Base, 5);
}

TEST(CaseFold, SwapAndDetection) {
  EXPECT_EQ(swapCase("aB1-é"), "Ab1-É");
  EXPECT_EQ(swapCase("123"), "123");
  Sandbox sb;
  // A hard link under the swapped name behaves like a case-insensitive lookup.
  sb.write("ci/abc", "x");
  ASSERT_EQ(::link(sb.sub("ci/abc").c_str(), sb.sub("ci/ABC").c_str()), 0);
  EXPECT_TRUE(caseInsensitive(sb.sub("ci")));
  sb.write("cs/abc", "x");
  EXPECT_FALSE(caseInsensitive(sb.sub("cs")));
  // No letters inside: judged by the folder's own name within its parent.
  sb.write("p/Fold/123", "x");
  EXPECT_FALSE(caseInsensitive(sb.sub("p/Fold")));
  ASSERT_EQ(::symlink("Fold", sb.sub("p/fOLD").c_str()), 0);
  EXPECT_TRUE(caseInsensitive(sb.sub("p/Fold")));
}

TEST_F(FolderTest, TaskRescansAfterFreshFile) {
  sb.write("f/fresh", "1");  // mtime = clock: fresh at the first scan
  FolderOptions o;
  o.rescanDelay = std::chrono::milliseconds(100);
  fs = make(std::move(o));
  fs->start();
  fs->waitScanned();
  EXPECT_FALSE(has("fresh"));
  advance(5);  // no file event follows: only the re-scan timer can index it now
  EXPECT_TRUE(waitFor([&] { return has("fresh"); }, std::chrono::seconds(5)));
  fs->stop();
  fs->waitScanned();  // returns after stop as well
}

TEST_F(FolderTest, WatcherDebouncesBurstsAndIgnoresTemporaryNames) {
  put("sub/late", "l", -10 * kSec);  // in the future: left out of the first scan
  FolderOptions o;
  o.debounce = std::chrono::milliseconds(300);
  o.rescanDelay = std::chrono::minutes(10);
  fs = make(std::move(o));
  fs->start();
  fs->waitScanned();
  ASSERT_TRUE(waitFor([&] { return changedCalls == 1; }, std::chrono::seconds(5)));  // "sub" indexed
  EXPECT_FALSE(has("sub/late"));
  advance(60);  // "late" is old now, and so is every file written from here on

  // Events for temporary names wake nobody: a scan would index "late".
  sb.write("f/sub/.quillmere-tmp-aaaaaaaaaaaa", "t");
  sb.write("f/.qmplus-tmp-x", "t");
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_FALSE(has("sub/late"));

  // A burst of events gives one scan after the quiet period.
  for (int i = 0; i < 5; ++i) {
    sb.write("f/sub/burst" + std::to_string(i), "b");
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_TRUE(waitFor([&] { return has("sub/late"); }, std::chrono::seconds(5)));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(has("sub/burst" + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(changedCalls, 2);
}

// A folder that cannot be watched (the system's limit of watches, or any
// other watch failure) says so in its status instead of going quiet; a scan's
// own problem comes first, and the text goes once every folder is watched.
TEST_F(FolderTest, UnwatchedFolderSaysSoInItsStatus) {
  put("a/x");
  put("b/y");
  struct Case {
    const char* what;
    int addErr;       // every add fails with it; 0: none does
    bool noWatcher;   // the watcher cannot be made at all
    const char* status;
  } cases[] = {
      {"watch limit reached", ENOSPC, false, kProblemWatchLimit},
      {"watches refused", EACCES, false, kProblemUnwatched},
      {"no watcher", 0, true, kProblemUnwatched},
      {"all watched", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::Watcher* made = nullptr;
    FolderOptions o;
    o.newWatcher = [&]() -> Result<std::unique_ptr<fs::Watcher>> {
      if (c.noWatcher) return fail(errnoError("inotify_init1", EMFILE));
      auto w = fs::Watcher::create();
      if (w) {
        (*w)->failAddsWith(c.addErr);
        made = w->get();
      }
      return w;
    };
    changedCalls = 0;
    fs = make(std::move(o));
    fs->start();
    fs->waitScanned();
    EXPECT_EQ(fs->Problem(), c.status);
    if (*c.status) {
      EXPECT_TRUE(waitFor([&] { return changedCalls > 0; }, std::chrono::seconds(5))) << "the status change was not told";
    }
    if (made && c.addErr) {
      // The limit raised (or watches freed): the next scan watches all and clears the text.
      made->failAddsWith(0);
      fs->requestScan();
      EXPECT_TRUE(waitFor([&] { return fs->Problem().empty(); }, std::chrono::seconds(5))) << fs->Problem();
      EXPECT_EQ(made->watchCount(), 3u);  // the folder, a and b
    }
    fs->stop();
    fs.reset();
  }

  // A scan's problem is the one shown while both hold.
  FolderOptions o;
  o.newWatcher = [] {
    auto w = fs::Watcher::create();
    if (w) (*w)->failAddsWith(ENOSPC);
    return w;
  };
  fs = make(std::move(o));
  fs->start();
  fs->waitScanned();
  ASSERT_EQ(fs->Problem(), kProblemWatchLimit);
  test::removeAll(dir);
  fs->scan();
  EXPECT_EQ(fs->Problem(), kProblemNotFound);
}

// A scan walks without the folder's lock: a pull's receive and deletion,
// Gen() and summary() go through while the walk is paused in a directory, and
// what they recorded survives the install of what the walk had seen before.
TEST_F(FolderTest, PullsDuringTheWalkAreNotBlockedNorUndone) {
  // Enough files ahead of the pause that part of the walk is installed
  // before it and part after.
  for (int i = 0; i < 5000; ++i) {
    std::string p = sb.write(fmt::format("f/a/f{:04}", i), "");
    setMTime(p, clock - 60 * kSec);
  }
  put("a/x.txt", "v1");
  put("a/y.txt", "keep me");
  put("b/z.txt", "z");
  fs = make();
  fs->scan();
  ASSERT_EQ(at("a/x.txt").Size, 2);
  advance(10);

  // A local edit the scan has not seen yet, then a newer version from a peer.
  put("a/x.txt", "v2 local", 5 * kSec);
  Entry remote{.Size = 9, .MTime = clock - 2 * kSec, .Origin = "peer"};
  Entry gone{.MTime = clock - 2 * kSec, .Origin = "peer", .Deleted = true};

  std::promise<void> paused, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> once{false};
  FolderOptions o;
  o.walkHook = [&](const std::string& dir) {
    if (dir != "b" || once.exchange(true)) return;
    paused.set_value();
    resumed.wait_for(std::chrono::seconds(20));
  };
  fs->stop();
  fs = make(std::move(o));

  std::thread scanner([&] { fs->scan(); });
  paused.get_future().wait();
  auto pull = std::async(std::launch::async, [&] {
    StringReader body("v3 remote");
    Status r = fs->receive("a/x.txt", body, remote);
    Status d = fs->applyDelete("a/y.txt", gone);
    return std::make_tuple(r, d, fs->Gen(), fs->summary());
  });
  bool done = pull.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  resume.set_value();
  scanner.join();
  ASSERT_TRUE(done) << "the pull waited for the scan's walk";
  auto [r, d, gen, sum] = pull.get();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(gen, clock.load());
  EXPECT_EQ(sum.gen, gen);

  Entry x = at("a/x.txt");
  EXPECT_EQ(x.Origin, "peer");
  EXPECT_EQ(x.Size, 9);
  EXPECT_TRUE(at("a/y.txt").Deleted);
  EXPECT_EQ(at("a/y.txt").Origin, "peer");
  EXPECT_FALSE(std::filesystem::exists(dir + "/a/y.txt"));
  EXPECT_EQ(at("a/f4999"), (Entry{.MTime = clock - 70 * kSec, .Origin = "me"}));
  EXPECT_EQ(fs->summary(), summaryOf(fs->snapshot(), fs->Gen()));

  // The next scans agree with the disk and change nothing.
  int64_t before = fs->Gen();
  advance(3);
  scanAcross();
  EXPECT_EQ(fs->Gen(), before);
  EXPECT_EQ(at("a/x.txt").Origin, "peer");
  EXPECT_EQ(deletions(), 1u);
}

// summary() follows every change of the index, and a reload counts the same.
TEST_F(FolderTest, SummaryCountsLiveFilesAndBytes) {
  put("a.txt", "12345");
  put("sub/b.bin", "1234567");
  put("sub/deep/c", "");
  fs = make();
  EXPECT_EQ(fs->summary(), (FolderSummary{.gen = clock.load()}));
  fs->scan();
  EXPECT_EQ(fs->summary(), (FolderSummary{.gen = clock.load(), .liveFiles = 3, .liveBytes = 12}));

  advance(1);
  StringReader body("abc");
  ASSERT_TRUE(fs->receive("sub/new", body, Entry{.Size = 3, .MTime = clock - 5 * kSec, .Origin = "peer"}));
  ASSERT_TRUE(fs->applyDelete("a.txt", Entry{.MTime = clock.load(), .Origin = "peer", .Deleted = true}));
  EXPECT_EQ(fs->summary(), (FolderSummary{.gen = clock.load(), .liveFiles = 3, .liveBytes = 10}));

  // A local edit and a local deletion, confirmed across the delay.
  put("sub/b.bin", "1", 30 * kSec);
  ASSERT_EQ(::unlink((dir + "/sub/deep/c").c_str()), 0);
  advance(1);
  scanAcross();
  EXPECT_EQ(fs->summary(), (FolderSummary{.gen = clock.load(), .liveFiles = 2, .liveBytes = 4}));
  EXPECT_EQ(fs->summary(), summaryOf(fs->snapshot(), fs->Gen()));

  fs->stop();
  auto again = make();
  EXPECT_EQ(again->summary(), fs->summary());
}

// A stop ends a scan part way; the paths it did not reach are not missing.
TEST_F(FolderTest, StopEndsTheWalkWithoutDeletions) {
  put("a/x");
  put("b/y");
  put("c/z");
  fs = make();
  fs->scan();
  int64_t gen = fs->Gen();
  fs->stop();

  FolderOptions o;
  std::atomic<int> dirs{0};
  o.walkHook = [&](const std::string& dir) {
    ++dirs;
    if (dir == "a") fs->requestStop();
  };
  fs = make(std::move(o));
  scanAcross();
  EXPECT_EQ(dirs, 2);  // the root, then "a"; the second scan stops at once
  EXPECT_EQ(deletions(), 0u);
  EXPECT_TRUE(has("c/z"));
  EXPECT_EQ(fs->Problem(), "");
  EXPECT_EQ(fs->Gen(), gen);
}

// A large index is encoded in steps while pulls go on: the file is always one
// state of the index, its generation and entries matching.
TEST_F(FolderTest, LargeIndexSavedInStepsIsOneState) {
  fs = make();
  const int64_t base = clock.load();
  {
    auto lk = fs->lock();
    for (int i = 0; i < 60000; ++i) fs->putLocked(fmt::format("d{}/f{}", i % 100, i), Entry{.Size = i, .MTime = 1});
    fs->bumpLocked();
  }
  // Each step k records "w/k" at generation base + k.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int k = 1; !done && k < 100000; ++k) {
      auto lk = fs->lock();
      clock = base + k;
      fs->putLocked(fmt::format("w/{}", k), Entry{.Size = k, .MTime = 1});
      fs->bumpLocked();
    }
  });
  for (int i = 0; i < 5; ++i) fs->save();
  done = true;
  writer.join();

  auto again = make();
  Index idx = again->snapshot();
  int64_t k = again->Gen() - base;
  ASSERT_GE(k, 0);
  size_t written = 0;
  for (auto& [rel, e] : idx) written += rel.starts_with("w/");
  EXPECT_EQ(written, size_t(k));
  EXPECT_EQ(idx.size(), 60000 + size_t(k));
  if (k > 0) {
    EXPECT_EQ(idx.count(fmt::format("w/{}", k)), 1u);
  }
  EXPECT_EQ(idx.at("d7/f12307").Size, 12307);
}

// Pages in path order, each after the last path of the one before, add up
// to the served index (away files left out) whatever limit ends them; paths
// added after the order was built are in the next pass.
TEST_F(FolderTest, ServedPagesAddUpToTheServedIndex) {
  // The two long names differ only after their first 16 bytes.
  for (const char* rel : {"b/2", "a", "b/1", "c", "B", "b/10", "away.txt", "long-name-prefix-2", "long-name-prefix-10"})
    put(rel);
  fs = make();
  fs->scan();
  {
    auto lk = fs->lock();
    fs->awayLocked().insert("away.txt");
  }
  auto pages = [&](size_t entries, size_t bytes) {
    std::vector<std::vector<std::string>> out;
    std::map<std::string, Entry> all;
    std::string after;
    for (bool more = true; more;) {
      std::map<std::string, Entry> files;
      more = fs->servedPage(after, entries, bytes, [&](const std::string& rel, const Entry& e) {
        EXPECT_TRUE(files.empty() || rel > files.rbegin()->first) << rel;
        files.emplace(rel, e);
      });
      EXPECT_LE(files.size(), entries);
      out.emplace_back();
      for (auto& [rel, e] : files) {
        EXPECT_GT(rel, after);
        out.back().push_back(rel);
        all.emplace(rel, e);
      }
      if (!files.empty()) after = files.rbegin()->first;
      if (out.size() > 20) break;
    }
    EXPECT_EQ(all, fs->servedIndex());
    return out;
  };
  using Pages = std::vector<std::vector<std::string>>;
  const std::string l10 = "long-name-prefix-10", l2 = "long-name-prefix-2";
  EXPECT_EQ(pages(3, 1 << 20), (Pages{{"B", "a", "b"}, {"b/1", "b/10", "b/2"}, {"c", l10, l2}}));
  EXPECT_EQ(pages(100, 1 << 20), (Pages{{"B", "a", "b", "b/1", "b/10", "b/2", "c", l10, l2}}));
  EXPECT_EQ(pages(100, 1).size(), 9u);  // the byte limit ends each page after one entry

  put("b/3");
  put("0");
  fs->scan();
  {
    auto lk = fs->lock();
    fs->awayLocked().insert("away.txt");  // the scan found it present again
  }
  EXPECT_EQ(pages(100, 1 << 20), (Pages{{"0", "B", "a", "b", "b/1", "b/10", "b/2", "b/3", "c", l10, l2}}));
}

// A peer's page is matched to this device's entries whether the folder's
// path order is fresh (walked beside the page, with jumps over long gaps)
// or stale (looked up one by one).
TEST_F(FolderTest, PeerPagesMatchTheLocalEntries) {
  for (int i = 0; i < 200; ++i) put(fmt::format("d/{:03}", i), std::string(size_t(i), 'x'));
  put("a");
  put("z");
  fs = make();
  fs->scan();
  auto check = [&](const char* when) {
    std::map<std::string, Entry> page;
    for (const char* rel : {"0", "a", "d", "d/005", "d/006", "d/150", "d/1500", "d/151", "e", "new", "z", "zz"})
      page.emplace(rel, Entry{.Size = 1});
    Index local = fs->snapshot();
    std::vector<std::string> seen;
    fs->matchPage(page, [&](std::pair<const std::string, Entry>& peer, const Entry* le) {
      seen.push_back(peer.first);
      auto it = local.find(peer.first);
      if (it == local.end()) {
        EXPECT_EQ(le, nullptr) << when << " " << peer.first;
      } else {
        EXPECT_NE(le, nullptr) << when << " " << peer.first;
        if (le) {
          EXPECT_EQ(*le, it->second) << when << " " << peer.first;
        }
      }
    });
    std::vector<std::string> want;
    for (auto& [rel, _] : page) want.push_back(rel);
    EXPECT_EQ(seen, want) << when;
  };
  (void)fs->servedPage("", 1, 1 << 20, [](const std::string&, const Entry&) {});  // builds the path order
  check("fresh order");
  advance(10);
  put("new");
  advance(10);
  fs->scan();
  ASSERT_TRUE(has("new"));
  check("stale order");
  (void)fs->servedPage("", 1, 1 << 20, [](const std::string&, const Entry&) {});
  check("rebuilt order");
}

}  // namespace
}  // namespace qm
