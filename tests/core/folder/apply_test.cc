/*
 * Checks what applying a peer's changes does to a folder on a real disk, its index and its
 * recovery bin. The fixture writes dated files, builds a folder state over them and scans, then
 * feeds it remote entries together with readers that deliver, shorten or break the body. Results
 * are read back from the disk, from index snapshots and from the bin under the data directory. The
 * tests share one settable clock, which the folder state reads through a callback, so file ages
 * and which version wins do not depend on how fast a test runs. The usual order is put, open, then
 * change; a file put after open is unknown to the index.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "core/folder/folder.h"
#include "platform/base/file.h"
#include "platform/io/conn.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using test::Sandbox;

// Nanoseconds in a second: file times, entry times and the clock are all int64 nanoseconds here.
constexpr int64_t kSec = 1'000'000'000;

int64_t realNow() { return test::wallNowNs(); }
using test::setMTime;

// Uses lstat, so a symlink would report its own time and not its target's. On failure the zeroed
// struct gives 0, after the expectation has already failed the test.
int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_mtim.tv_sec) * kSec + st.st_mtim.tv_nsec;
}

// Every name below root (recursively), relative to it.
std::set<std::string> tree(const std::string& root) {
  // Names are joined with "/", and directories are listed as well as files: one file at
  // sub/new.txt gives two names, "sub" and "sub/new.txt". Size checks on the result must count
  // both.
  std::set<std::string> out;
  // A std::function and not an auto lambda, because the body calls itself by name.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& abs,
                                                                          const std::string& rel) {
    DIR* d = ::opendir(abs.c_str());
    // A directory that cannot be opened counts as empty. The bin checks rely on this, since the
    // bin may not exist when nothing was ever kept.
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Without this skip the walk would descend into "." again and again.
      if (n == "." || n == "..") continue;
      std::string r = rel.empty() ? n : rel + "/" + n;
      out.insert(r);
      // A symlink has type DT_LNK, so it is listed but not entered, and the walk cannot leave root
      // or loop through links.
      if (e->d_type == DT_DIR) walk(abs + "/" + n, r);
    }
    ::closedir(d);
  };
  walk(root, "");
  return out;
}

// Matches the marker anywhere in the relative path, so temporaries in subdirectories are found
// too.
bool hasTemp(const std::string& root) {
  for (const auto& p : tree(root))
    if (p.find(".quillmere-tmp-") != std::string::npos) return true;
  return false;
}

// Delivers body in pieces of at most piece bytes, then errEOF. before runs
// once, at the first read (to change the disk mid-transfer).
class BodyReader : public Reader {
public:
  // With a 5-byte body and piece 2, a caller with a large buffer gets 2, 2 and 1 bytes, then
  // errEOF on the fourth read.
  explicit BodyReader(std::string body, size_t piece = 1 << 20, std::function<void()> before = {})
      : body_(std::move(body)), piece_(piece), before_(std::move(before)) {}
  Result<size_t> read(void* buf, size_t n) override {
    // The exchange empties before_ before the old callback is invoked, so later reads find nothing
    // to run. It stands ahead of the end check, so the callback runs even for an empty body.
    if (before_) std::exchange(before_, {})();
    // The end is reported by a read of its own and never together with the last bytes.
    if (pos_ >= body_.size()) return fail(errEOF);
    size_t k = std::min({n, piece_, body_.size() - pos_});
    std::memcpy(buf, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }

private:
  std::string body_;
  size_t pos_ = 0;
  size_t piece_;
  std::function<void()> before_;
};

// The call count tells a transfer that failed while reading from one refused before its body was
// touched.
class FailingReader : public Reader {
public:
  Result<size_t> read(void*, size_t) override {
    ++calls;
    return fail("link broke");
  }
  int calls = 0;
};

class ApplyTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Paths only: the folder itself is created below, while the data directory is left for the
    // code that needs it.
    dir = sb.sub("f");
    data = sb.sub("data");
    ASSERT_TRUE(makeDirs(dir));
    // Taken once, after which time stands still until a test moves it.
    clock = realNow();
  }
  void TearDown() override {
    // Some tests use only static functions and never open a folder, so fs can be null here.
    if (fs) fs->stop();
  }
  // A folder state after one scan of what is on disk.
  void open() {
    // The callback reads the clock member on each call, so a test that advances clock also
    // advances the folder's time. "me" is the origin the tests expect on local versions, and "fid"
    // names the folder's bin, data/trash/fid.
    fs = newFolderState(data, "me", {}, FolderRecord{"fid", "Docs", dir, "", false},
                        FolderOptions{.now = [this] { return clock; }});
    fs->scan();
  }
  // A file dated age before now, so a scan indexes it.
  std::string put(const std::string& rel, const std::string& body, int64_t age = 60 * kSec) {
    // Writing sets the file time to the real present, so the time must be set after the write.
    // With the default age the file is dated one minute before clock.
    std::string p = sb.write("f/" + rel, body);
    setMTime(p, clock - age);
    return p;
  }
  // Returns a copy from a snapshot, so it does not follow later changes. A deleted file still has
  // an entry, with Deleted set; nullopt means the index does not know the name at all.
  std::optional<Entry> entry(const std::string& rel) {
    auto s = fs->snapshot();
    auto it = s.find(rel);
    return it == s.end() ? std::nullopt : std::optional<Entry>(it->second);
  }
  void setEntry(const std::string& rel, const Entry& e) {
    // The lock is held until the function returns, which covers the write into the map. This
    // bypasses scanning, so tests can record states that no scan of the disk would give.
    auto lk = fs->lock();
    fs->filesLocked()[rel] = e;
  }
  // The origin "peer" is what later shows whether the remote version or the one made by "me" was
  // recorded.
  Entry remoteFile(int64_t mtime, int64_t size) { return Entry{.Size = size, .MTime = mtime, .Origin = "peer"}; }
  // Files in the recovery bin of this folder, relative to it.
  std::set<std::string> bin() {
    std::set<std::string> out;
    for (auto& p : tree(data + "/trash/fid")) {
      struct stat st;
      // The tree also lists the bin's subdirectories; only regular files count as kept versions.
      if (::lstat((data + "/trash/fid/" + p).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert(p);
    }
    return out;
  }

  Sandbox sb;
  std::string dir, data;
  int64_t clock = 0;
  // Each open replaces this state, so tests that loop stop the old one before they remove its data
  // directory.
  std::shared_ptr<FolderState> fs;
};

TEST_F(ApplyTest, ReceiveWritesWholeBodyWithRemoteTimeAndRecordsIt) {
  open();
  // Larger than one write buffer, delivered in odd pieces.
  std::string body(size_t(1 << 20) + 12345, '\0');
  // 131 is odd, so the bytes repeat only every 256 positions. The piece size 99991 is 151 more
  // than a multiple of 256, so a piece lost or written one place off shows up in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 + 7);
  // The extra 123 ns show that the file time is set to the nanosecond, not rounded to seconds.
  Entry remote = remoteFile(clock - 10 * kSec + 123, int64_t(body.size()));
  remote.Base = clock - 5 * kSec;
  BodyReader r(body, 99991);
  int64_t gen0 = fs->Gen();
  // Moves time on after the scan, so the generation recorded by the commit, which is expected to
  // equal clock, differs from the earlier one.
  clock += kSec;

  ASSERT_TRUE(fs->receive("new/sub/data.bin", r, remote));

  EXPECT_EQ(sb.read("f/new/sub/data.bin"), body);
  std::string path = dir + "/new/sub/data.bin";
  EXPECT_EQ(mtimeOf(path), remote.MTime);
  // The umask can only be read by setting it, so it is changed and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The received file gets ordinary permissions, not those of a private temporary: 0644 under
  // umask 022, 0600 under umask 077.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_EQ(entry("new/sub/data.bin"), remote);
  EXPECT_EQ(fs->Gen(), clock);
  EXPECT_NE(fs->Gen(), gen0);
  EXPECT_FALSE(hasTemp(dir));
  EXPECT_TRUE(bin().empty());
}

// Overwriting keeps a bin copy only of a version made on this device.
TEST_F(ApplyTest, OverwriteKeepsOnlyLocallyMadeVersionInBin) {
  for (const char* origin : {"peer2", "me"}) {
    SCOPED_TRACE(origin);
    // Clears the bin and stored state of the previous pass, so each origin starts from an empty
    // bin.
    test::removeAll(data);
    put("doc.txt", "old version");
    open();
    Entry local = *entry("doc.txt");
    // A scan records what it finds as made by "me", so the entry has to be altered to look like a
    // version that came from another peer.
    local.Origin = origin;
    setEntry("doc.txt", local);

    BodyReader r("new");
    // Ten seconds newer than the local version, so the remote one wins clearly and only the origin
    // decides about the bin.
    Entry remote = remoteFile(local.MTime + 10 * kSec, 3);
    ASSERT_TRUE(fs->receive("doc.txt", r, remote));

    EXPECT_EQ(sb.read("f/doc.txt"), "new");
    EXPECT_EQ(entry("doc.txt")->Origin, "peer");
    auto b = bin();
    if (std::string(origin) == "me") {
      ASSERT_EQ(b.size(), 1u);
      // The kept name has text in parentheses inserted before the extension, so only its beginning
      // is fixed.
      EXPECT_TRUE(b.begin()->starts_with("doc (")) << *b.begin();
      EXPECT_EQ(sb.read("data/trash/fid/" + *b.begin()), "old version");
    } else {
      EXPECT_TRUE(b.empty());
    }
    fs->stop();
  }
}

// The version made here is kept in the bin before the new one takes its
// name: by a hard link where the bin shares the file system, by a copy
// elsewhere (no temporary left in the bin). A version that cannot be kept is
// not overwritten, and a later try goes through.
TEST_F(ApplyTest, ReplacedVersionIsKeptBeforeTheNameChanges) {
  // This path lies outside the sandbox, so it needs its own cleanup; the process id keeps parallel
  // runs apart.
  std::string shm = "/dev/shm/qm-apply-" + std::to_string(::getpid());
  struct Cleanup {
    std::string p;
    // A destructor, so the directory also goes when an assertion or the skip leaves the test
    // early.
    ~Cleanup() { test::removeAll(p); }
  } cleanup{shm};
  for (bool otherFs : {false, true}) {
    SCOPED_TRACE(otherFs ? "bin on another file system" : "bin beside the folder");
    if (otherFs && !pathExists("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
    if (fs) fs->stop();
    test::removeAll(data);
    data = otherFs ? shm : sb.sub("data");
    std::string p = put("doc.txt", "old version");
    struct stat before;
    // The inode of the old version, taken before anything is replaced, later tells a link from a
    // copy.
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    open();

    // The bin's folder is blocked by a file: nothing can be kept.
    ASSERT_TRUE(makeDirs(data + "/trash"));
    // A plain file stands where the bin's directory would have to be made, so keeping the old
    // version must fail.
    ASSERT_TRUE(writeFileAtomic(data + "/trash/fid", "in the way"));
    BodyReader r1("new!");
    auto st = fs->receive("doc.txt", r1, remoteFile(clock + 10 * kSec, 4));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("the replaced version could not be kept in the recovery bin: "))
        << st.error().message();
    // The refusal comes before the name changes: the old bytes, the old entry and a folder without
    // temporaries are all still there.
    EXPECT_EQ(sb.read("f/doc.txt"), "old version");
    EXPECT_EQ(entry("doc.txt")->Origin, "me");
    EXPECT_FALSE(hasTemp(dir));

    ASSERT_EQ(::unlink((data + "/trash/fid").c_str()), 0);
    // A new reader, because the first one may already have been read to its end.
    BodyReader r2("new!");
    ASSERT_TRUE(fs->receive("doc.txt", r2, remoteFile(clock + 10 * kSec, 4)));
    EXPECT_EQ(sb.read("f/doc.txt"), "new!");
    auto b = bin();
    ASSERT_EQ(b.size(), 1u);
    struct stat kept;
    ASSERT_EQ(::stat((data + "/trash/fid/" + *b.begin()).c_str(), &kept), 0);
    EXPECT_EQ(readFile(data + "/trash/fid/" + *b.begin()).value_or(""), "old version");
    // A hard link shares the inode of the original, while a copy on another file system has one of
    // its own.
    EXPECT_EQ(kept.st_ino == before.st_ino, !otherFs);
    EXPECT_FALSE(hasTemp(data + "/trash"));
  }
}

// Two edits of equal size inside the clock slack: the loser goes to the bin
// unless its bytes equal the winner's (the same file under a coarse clock).
TEST_F(ApplyTest, TieKeepsTheLoserUnlessItIsTheSameBytes) {
  // Both texts are 10 bytes long, so size cannot tell the versions apart and only the bytes can.
  for (const char* local : {"same bytes", "mine bytes"}) {
    SCOPED_TRACE(local);
    if (fs) fs->stop();
    test::removeAll(data);
    std::string p = put("doc.txt", local);
    open();
    Entry mine = *entry("doc.txt");
    // 0.2 s apart, which is close enough to count as a tie. The remote version takes the name in
    // both passes.
    Entry theirs = remoteFile(mine.MTime + kSec / 5, mine.Size);
    BodyReader r("same bytes");
    ASSERT_TRUE(fs->receive("doc.txt", r, theirs));
    EXPECT_EQ(sb.read("f/doc.txt"), "same bytes");
    EXPECT_EQ(entry("doc.txt")->Origin, "peer");
    auto b = bin();
    if (std::string(local) == "same bytes") {
      EXPECT_TRUE(b.empty());
    } else {
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(readFile(data + "/trash/fid/" + *b.begin()).value_or(""), "mine bytes");
    }
  }
}

// Files on their way in when a process stopped are removed when the folder
// starts, in the folder and in its bin; nothing else is touched.
TEST_F(ApplyTest, LeftoversOfAStoppedProcessGoAtStart) {
  put("a.txt", "keep");
  put(".quillmere-tmp-0123456789ab", "half a file");
  put("deep/er/.quillmere-tmp-ba9876543210", "another half");
  // Ends in .tmp but lacks the marker, so the sweep must leave it.
  put("deep/notes.tmp", "a user's own temporary file");
  sb.write("data/trash/fid/sub/.quillmere-tmp-000000000000", "half a bin copy");
  sb.write("data/trash/fid/sub/b (2025-01-02 03-04-05).txt", "a kept version");
  // Built by hand and not with open, which only scans: the sweep belongs to start, and scan leaves
  // temporaries alone.
  fs = newFolderState(data, "me", {}, FolderRecord{"fid", "Docs", dir, "", false},
                      FolderOptions{.now = [this] { return clock; }});
  fs->start();
  // The sweep is checked only after the first scan has finished, since looking earlier could race
  // with the start.
  fs->waitScanned();
  EXPECT_FALSE(hasTemp(dir));
  EXPECT_FALSE(hasTemp(data + "/trash"));
  EXPECT_EQ(sb.read("f/a.txt"), "keep");
  EXPECT_EQ(sb.read("f/deep/notes.tmp"), "a user's own temporary file");
  EXPECT_EQ(bin(), std::set<std::string>{"sub/b (2025-01-02 03-04-05).txt"});
  // A later scan leaves a transfer's temporary file alone: a pull may own it.
  put(".quillmere-tmp-aaaaaaaaaaaa", "a pull's file");
  fs->scan();
  EXPECT_TRUE(hasTemp(dir));
}

// The commit re-reads the path: a local edit made while the body was on its
// way is recorded as this device's, and wins or goes to the bin by the rule.
TEST_F(ApplyTest, LocalEditDuringDownloadIsRecordedAndDecidesTheOutcome) {
  struct Case {
    const char* name;
    int64_t editAfterRemote;  // the edit's file time relative to the remote's
    bool remoteWins;
  };
  // The remote file is dated clock - 60 s, so the edits land at -55 s and -65 s. Both are newer
  // than the first version at -120 s, so in both cases the remote looks like the winner when the
  // transfer begins.
  for (const Case c : {Case{"edit newer", 5 * kSec, false}, Case{"edit older", -5 * kSec, true}}) {
    SCOPED_TRACE(c.name);
    test::removeAll(dir);
    test::removeAll(data);
    ASSERT_TRUE(makeDirs(dir));
    std::string path = put("a.txt", "v1", 120 * kSec);
    open();
    Entry remote = remoteFile(clock - 60 * kSec, 6);
    // The edit happens inside the first read, when receive has already begun, so a decision based
    // only on the state at the start would miss it.
    BodyReader r("remote", 1 << 20, [&] {
      sb.write("f/a.txt", "local edit");
      setMTime(path, remote.MTime + c.editAfterRemote);
    });

    // Succeeds in both cases: success means the change was settled, not that the remote bytes are
    // in place.
    ASSERT_TRUE(fs->receive("a.txt", r, remote));

    EXPECT_FALSE(hasTemp(dir));
    if (c.remoteWins) {
      EXPECT_EQ(sb.read("f/a.txt"), "remote");
      EXPECT_EQ(entry("a.txt"), remote);
      ASSERT_EQ(bin().size(), 1u);  // the edit was made here: kept
      EXPECT_EQ(sb.read("data/trash/fid/" + *bin().begin()), "local edit");
    } else {
      EXPECT_EQ(sb.read("f/a.txt"), "local edit");
      Entry e = *entry("a.txt");
      EXPECT_EQ(e.Origin, "me");
      // The length of "local edit", so the entry describes the edit and not the scanned "v1".
      EXPECT_EQ(e.Size, 10);
      EXPECT_EQ(e.MTime, remote.MTime + c.editAfterRemote);
      EXPECT_TRUE(bin().empty());
    }
    fs->stop();
  }
}

// Staged bodies wait for their commit: until then nothing is in place, a
// dropped one leaves no trace, and an edit made in between still decides.
TEST_F(ApplyTest, StagedFilesCommitLaterOrLeaveNoTrace) {
  std::string path = put("edited.txt", "v1", 120 * kSec);
  open();
  Entry remote = remoteFile(clock - 60 * kSec, 6);
  // On failure this records the error and returns an empty StagedFile, so the test goes on to its
  // later checks.
  auto stageOf = [&](const std::string& rel, const std::string& body) {
    BodyReader r(body, 1 << 20);
    auto sf = fs->stage(rel, r, remote);
    EXPECT_TRUE(sf) << (sf ? "" : sf.error().message());
    return sf ? std::move(*sf) : StagedFile();
  };
  std::vector<StagedFile> batch;
  batch.push_back(stageOf("sub/new.txt", "remote"));
  batch.push_back(stageOf("edited.txt", "remote"));
  // The references are taken after the last push_back, since growth of the vector would leave them
  // dangling.
  StagedFile& kept = batch[0];
  StagedFile& edited = batch[1];
  {
    // Lives only to the end of this block, and its destruction must remove its temporary.
    StagedFile dropped = stageOf("sub/dropped.txt", "remote");
    auto all = tree(dir);
    // Three temporaries: the two in the batch and this one.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& p) { return p.find(".quillmere-tmp-") != std::string::npos; }),
              3);
    EXPECT_FALSE(all.count("sub/new.txt"));
    EXPECT_FALSE(entry("sub/new.txt"));
  }
  // The four names are edited.txt, the directory sub, and the temporaries of the two files still
  // staged.
  EXPECT_EQ(tree(dir).size(), 4u) << "the dropped file's temporary is gone";
  sb.write("f/edited.txt", "local edit");
  // Five seconds newer than the remote version, so the edit must win although the remote body was
  // staged first.
  setMTime(path, remote.MTime + 5 * kSec);

  FolderState::flushStaged(batch);
  ASSERT_TRUE(fs->commit(kept));
  // Committing a staged file that loses to a local edit is still a success; the edit stays and is
  // recorded as made here.
  ASSERT_TRUE(fs->commit(edited));
  EXPECT_FALSE(fs->commit(kept)) << "a commit happens once";

  EXPECT_FALSE(hasTemp(dir));
  EXPECT_EQ(tree(dir), (std::set<std::string>{"edited.txt", "sub", "sub/new.txt"}));
  EXPECT_EQ(sb.read("f/sub/new.txt"), "remote");
  EXPECT_EQ(entry("sub/new.txt"), remote);
  EXPECT_EQ(sb.read("f/edited.txt"), "local edit");
  EXPECT_EQ(entry("edited.txt")->Origin, "me");
  EXPECT_FALSE(entry("sub/dropped.txt"));
}

TEST_F(ApplyTest, ReceiveHeaderCheck) {
  open();
  constexpr int64_t kTiB = int64_t(1) << 40;
  struct Case {
    const char* name;
    std::string rel;
    Entry remote;
    bool headerOK;
  };
  // The size limit includes 1 TiB itself; one byte more is refused. Zero is a valid size, a
  // negative one is not, and neither directories nor paths leading out of the folder are accepted.
  const Case cases[] = {
      {"exactly 1 TiB", "big", Entry{.Size = kTiB, .MTime = clock}, true},
      {"zero bytes", "empty", Entry{.Size = 0, .MTime = clock}, true},
      {"1 TiB and a byte", "big", Entry{.Size = kTiB + 1, .MTime = clock}, false},
      {"negative size", "neg", Entry{.Size = -1, .MTime = clock}, false},
      {"directory sent as a file", "d", Entry{.MTime = clock, .Dir = true}, false},
      {"unsafe path", "../escape", Entry{.Size = 1, .MTime = clock}, false},
      {"absolute path", "/etc/x", Entry{.Size = 1, .MTime = clock}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingReader r;
    auto s = fs->receive(c.rel, r, c.remote);
    // The reader fails on its first read, so success here shows that an empty file is created
    // without depending on the reader.
    if (c.remote.Size == 0 && c.headerOK) {
      EXPECT_TRUE(s);  // nothing to read
      EXPECT_EQ(sb.read("f/empty"), "");
      continue;
    }
    ASSERT_FALSE(s);
    if (c.headerOK) {
      // The reader's own text comes through with "transfer: " in front, and one call shows that a
      // failed read is not tried again.
      EXPECT_EQ(s.error().message(), "transfer: link broke");
      EXPECT_EQ(r.calls, 1);
    } else {
      // Refused on the header alone, before any of the body is read.
      EXPECT_EQ(s.error().message(), "bad file header");
      EXPECT_EQ(r.calls, 0);
    }
  }
  EXPECT_FALSE(hasTemp(dir));
  EXPECT_FALSE(entry("big"));
}

TEST_F(ApplyTest, ShortBodyLeavesNoTraceAndKeepsTheOldFile) {
  put("keep.txt", "old");
  open();
  Index before = fs->snapshot();
  int64_t gen = fs->Gen();
  // One name would replace an existing file, the other needs a directory that does not exist yet.
  for (const char* rel : {"keep.txt", "fresh/new.txt"}) {
    SCOPED_TRACE(rel);
    // The header promises 10 bytes but the body has 5, delivered as 2, 2 and 1 before errEOF.
    BodyReader r("only5", 2);
    auto s = fs->receive(rel, r, remoteFile(clock + 10 * kSec, 10));
    ASSERT_FALSE(s);
    // The error must answer to both errEOF and the transfer kind, and must not pass for a full
    // disk.
    EXPECT_TRUE(s.error().is(errEOF)) << s.error().message();
    EXPECT_TRUE(s.error().isKind(ErrorKind::Transfer)) << s.error().message();
    EXPECT_FALSE(s.error().isKind(ErrorKind::DiskFull)) << s.error().message();
  }
  EXPECT_EQ(sb.read("f/keep.txt"), "old");
  EXPECT_FALSE(pathExists(dir + "/fresh/new.txt"));
  EXPECT_FALSE(hasTemp(dir));
  // A failed transfer leaves the index and the generation as they were, so nothing appears to have
  // changed.
  EXPECT_EQ(fs->snapshot(), before);
  EXPECT_EQ(fs->Gen(), gen);
}

TEST_F(ApplyTest, NonRegularFilesAreLeftAlone) {
  // The link's target lies outside the folder, so a write or removal that followed the link would
  // show here.
  sb.write("outside.txt", "secret");
  ASSERT_EQ(::symlink((sb.path() + "/outside.txt").c_str(), (dir + "/link").c_str()), 0);
  open();
  // The scan does not index links; pretend an older file once stood there.
  setEntry("link", Entry{.Size = 1, .MTime = clock - 100 * kSec, .Origin = "me"});

  BodyReader r("payload");
  // The remote time is 100 s newer than the recorded one, so it is the link on disk that stops the
  // transfer and not the age rule.
  auto s = fs->receive("link", r, remoteFile(clock, 7));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errNotRegular)) << s.error().message();

  // A deletion reports success yet does nothing, unlike receive, which returns an error.
  EXPECT_TRUE(fs->applyDelete("link", Entry{.MTime = clock, .Origin = "peer", .Deleted = true}));
  EXPECT_FALSE(entry("link")->Deleted);  // nothing recorded

  struct stat st;
  ASSERT_EQ(::lstat((dir + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(sb.read("outside.txt"), "secret");
  EXPECT_TRUE(bin().empty());
  EXPECT_FALSE(hasTemp(dir));
}

TEST_F(ApplyTest, DeletionMovesFileToBinAndRecordsIt) {
  put("gone.txt", "bye");
  put("stays.txt", "newer here");
  open();
  Entry del{.MTime = clock, .Origin = "peer", .Deleted = true};

  // The file is dated clock - 60 s and the deletion clock, so the deletion is newer and takes
  // effect.
  ASSERT_TRUE(fs->applyDelete("gone.txt", del));
  EXPECT_FALSE(pathExists(dir + "/gone.txt"));
  EXPECT_EQ(entry("gone.txt"), del);
  ASSERT_EQ(bin().size(), 1u);
  EXPECT_EQ(sb.read("data/trash/fid/" + *bin().begin()), "bye");

  // A deletion older than the local version does nothing.
  Entry old{.MTime = clock - 100 * kSec, .Origin = "peer", .Deleted = true};
  // 100 s before clock against the file's 60 s: the local version is newer, so the call succeeds
  // without any effect.
  ASSERT_TRUE(fs->applyDelete("stays.txt", old));
  EXPECT_EQ(sb.read("f/stays.txt"), "newer here");
  EXPECT_FALSE(entry("stays.txt")->Deleted);

  EXPECT_EQ(fs->applyDelete("../x", del).error().message(), "bad path");
}

TEST_F(ApplyTest, DirectoryDeletionRemovesOnlyEmptyDirectories) {
  put("full/inner.txt", "x");
  ASSERT_TRUE(makeDirs(dir + "/empty"));
  open();
  // The directories were made after clock was read, so their own times may lie slightly past it;
  // the extra second makes the deletion newer.
  Entry del{.MTime = clock + kSec, .Origin = "peer", .Deleted = true, .Dir = true};

  // A directory with content stays and its entry is not marked deleted, yet the caller gets no
  // error.
  ASSERT_TRUE(fs->applyDelete("full", del));
  EXPECT_EQ(sb.read("f/full/inner.txt"), "x");
  EXPECT_FALSE(entry("full")->Deleted);

  ASSERT_TRUE(fs->applyDelete("empty", del));
  EXPECT_FALSE(pathExists(dir + "/empty"));
  EXPECT_EQ(entry("empty"), del);
}

TEST_F(ApplyTest, DirectoriesAndFilesInEachOthersWay) {
  ASSERT_TRUE(makeDirs(dir + "/adir"));
  put("afile", "content");
  open();
  Entry dirEntry{.MTime = clock + 10 * kSec, .Origin = "peer", .Dir = true};

  // A file where a directory is wanted stays; nothing recorded.
  ASSERT_TRUE(fs->applyDir("afile", dirEntry));
  // applyDir reports success although it made no directory, so callers cannot take success as
  // proof that one exists.
  EXPECT_EQ(sb.read("f/afile"), "content");
  EXPECT_FALSE(entry("afile")->Dir);

  // A directory where a file arrives.
  BodyReader r("x");
  auto s = fs->receive("adir", r, remoteFile(clock + 10 * kSec, 1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "a folder with that name is in the way");
  EXPECT_FALSE(hasTemp(dir));

  // A new directory is created with its parents and recorded.
  ASSERT_TRUE(fs->applyDir("p/q/r", dirEntry));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/p/q/r").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(entry("p/q/r"), dirEntry);
  // An empty path component is refused as well.
  EXPECT_EQ(fs->applyDir("p//r", dirEntry).error().message(), "bad path");
}

TEST_F(ApplyTest, RefusedFolders) {
  enum Kind { Removed, Missing, Swapped, Emptied };
  struct Case {
    const char* name;
    Kind kind;
    // Points at the shared error objects, which are compared with is() and not by their text.
    const Error* want;
    // An emptied folder refuses new files and directories but still accepts deletions; the other
    // states refuse all three.
    bool deletionPasses;
  };
  const Case cases[] = {
      {"removed", Removed, &errNotSynced, false},
      {"missing", Missing, &errWrongFolder, false},
      {"swapped for another folder", Swapped, &errWrongFolder, false},
      {"emptied", Emptied, &errFolderEmpty, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::removeAll(dir);
    test::removeAll(data);
    put("a.txt", "a");
    put("b.txt", "b");
    open();
    switch (c.kind) {
      case Removed: fs->setRemoved(); break;
      case Missing: test::removeAll(dir); break;
      case Swapped:
        // Another directory now stands at the same path, so merely checking that the path exists
        // would not notice the swap.
        ASSERT_EQ(::rename(dir.c_str(), sb.sub("elsewhere").c_str()), 0);
        ASSERT_TRUE(makeDirs(dir));
        break;
      case Emptied:
        ::unlink((dir + "/a.txt").c_str());
        ::unlink((dir + "/b.txt").c_str());
        // The folder has to see that its indexed files are gone; the rescan gives it that state.
        fs->scan();
        break;
    }
    BodyReader r("xyz");
    auto got = fs->receive("c.txt", r, remoteFile(clock, 3));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*c.want)) << got.error().message();
    auto d = fs->applyDir("sub", Entry{.MTime = clock, .Dir = true});
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(*c.want)) << d.error().message();
    auto del = fs->applyDelete("a.txt", Entry{.MTime = clock + kSec, .Origin = "peer", .Deleted = true});
    if (c.deletionPasses) {
      EXPECT_TRUE(del) << del.error().message();
      EXPECT_TRUE(entry("a.txt")->Deleted);
    } else {
      ASSERT_FALSE(del);
      EXPECT_TRUE(del.error().is(*c.want)) << del.error().message();
    }
    EXPECT_FALSE(pathExists(dir + "/c.txt"));
    EXPECT_FALSE(pathExists(dir + "/sub"));
    fs->stop();
    test::removeAll(sb.sub("elsewhere"));
  }
}

TEST_F(ApplyTest, CaseClashErrorText) {
  // Quotes and line breaks in the disk name are escaped in the message, while non-ASCII letters
  // stay readable.
  Error e = FolderState::caseClashError("Say \"hi\"\n/Ärger");
  EXPECT_TRUE(e.is(errCaseClash));
  EXPECT_EQ(e.message(), errCaseClash.message() + " (\"Say \\\"hi\\\"\\n/Ärger\" is on disk)");
}

TEST_F(ApplyTest, RealNameAndCaseClashWalk) {
  put("Photos/Ärger.txt", "x");
  put("both/A", "1");
  // Needs a disk that tells case apart, otherwise this would overwrite both/A.
  put("both/a", "2");
  struct Case {
    std::string dir, name, want;
  };
  // The result is the spelling on disk. Folding also covers letters outside ASCII, and a missing
  // name, a missing directory or a non-directory gives an empty string, not an error.
  const Case names[] = {
      {dir, "photos", "Photos"},
      {dir, "Photos", "Photos"},
      {dir + "/Photos", "ärger.TXT", "Ärger.txt"},
      {dir + "/both", "a", "a"},  // an exact match wins over a folded one
      {dir, "nothing", ""},
      {dir + "/missing", "x", ""},
      {dir + "/Photos/Ärger.txt", "x", ""},  // not a directory
  };
  for (const Case& c : names) {
    auto got = FolderState::realName(c.dir, c.name);
    ASSERT_TRUE(got) << c.dir << " " << c.name;
    EXPECT_EQ(*got, c.want) << c.dir << " " << c.name;
  }
  // The result is the path down to the first component spelled differently on disk, so
  // "photos/ärger.txt" stops at "Photos" and never reaches the file. Empty means no clash, also
  // where the rest of the path does not exist yet.
  const std::pair<std::string, std::string> walks[] = {
      {"photos/ärger.txt", "Photos"},
      {"Photos/ärger.txt", "Photos/Ärger.txt"},
      {"Photos/Ärger.txt", ""},
      {"Photos/new/deeper", ""},
      {"other/x", ""},
  };
  for (const auto& [rel, want] : walks) {
    auto got = FolderState::caseClash(dir, rel);
    ASSERT_TRUE(got) << rel;
    EXPECT_EQ(*got, want) << rel;
  }
}

// As on a case-insensitive disk: a name in another case is never written
// through, a directory renamed elsewhere only in case is renamed here once
// no indexed file is left in it.
TEST_F(ApplyTest, CaseClashesOnCaseInsensitiveFolder) {
  put("Photos/a.jpg", "jpeg");
  put("README.txt", "read me");
  open();
  // Only the folder's own rules change; the disk stays as it is, so the checks below can still
  // tell Photos from photos.
  fs->setFoldCaseForTest(true);
  Index before = fs->snapshot();

  BodyReader r("new jpeg");
  auto s = fs->receive("photos/a.jpg", r, remoteFile(clock + 10 * kSec, 8));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errCaseClash));
  // The message names the clashing directory as it is spelled on disk, not the file that was asked
  // for.
  EXPECT_NE(s.error().message().find("(\"Photos\" is on disk)"), std::string::npos) << s.error().message();
  EXPECT_EQ(sb.read("f/Photos/a.jpg"), "jpeg");
  EXPECT_FALSE(hasTemp(dir));

  Entry newDir{.MTime = clock + 10 * kSec, .Origin = "peer", .Dir = true};
  auto d = fs->applyDir("photos", newDir);  // Photos/a.jpg is still indexed
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(errCaseClash));
  EXPECT_TRUE(pathExists(dir + "/Photos"));
  // Neither refusal may leave a mark in the index.
  EXPECT_EQ(fs->snapshot(), before);

  // The old-case file goes first, then the directory changes case in place.
  Entry del{.MTime = clock + 10 * kSec, .Origin = "peer", .Deleted = true};
  ASSERT_TRUE(fs->applyDelete("Photos/a.jpg", del));
  ASSERT_TRUE(fs->applyDir("photos", newDir));
  EXPECT_TRUE(pathExists(dir + "/photos"));
  // Shows a rename and not a second directory beside the old one.
  EXPECT_FALSE(pathExists(dir + "/Photos"));
  EXPECT_EQ(entry("photos"), newDir);

  // A deletion under another case is recorded without touching the disk.
  setEntry("readme.txt", Entry{.Size = 7, .MTime = clock - 100 * kSec, .Origin = "me"});
  // On a case-insensitive disk this name would reach README.txt, so removing it would destroy a
  // file that is known under another name.
  ASSERT_TRUE(fs->applyDelete("readme.txt", del));
  EXPECT_EQ(entry("readme.txt"), del);
  EXPECT_EQ(sb.read("f/README.txt"), "read me");
}

}  // namespace
}  // namespace qm
