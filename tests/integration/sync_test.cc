// Engines syncing real folders over TLS + yamux on loopback: changes travel,
// meet by the decision rule, and unsafe folders, links in the way and hostile
// peers never cost data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/folder/trash.h"
#include "core/sync/proto.h"
#include "platform/base/file.h"
#include "tests/integration/engines.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kSec = 1'000'000'000;
constexpr auto kWait = 20s;
const std::string kFolder = "f";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> slurp(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes a file with a given modification time in one rename, so no scan
// ever sees it half written or with the wrong time.
void put(const std::string& path, const std::string& content, int64_t mtime) {
  auto slash = path.find_last_of('/');
  ASSERT_TRUE(makeDirs(path.substr(0, slash)));
  std::string tmp = path.substr(0, slash) + "/staging.tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
  }
  timespec ts[2] = {{time_t(mtime / kSec), long(mtime % kSec)}, {time_t(mtime / kSec), long(mtime % kSec)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), ts, 0), 0);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

// Contents of every file in a node's recovery bin for the shared folder.
std::vector<std::string> binContents(const Node& n) {
  std::vector<std::string> out;
  walkFiles(joinPath(trashDir(n.dataDir), kFolder), [&](const std::string& p, const std::string&,
                                                          const struct stat&) { out.push_back(*slurp(p)); });
  return out;
}

// Any temporary file of a transfer below dir.
bool hasTempFile(const std::string& dir) {
  bool found = false;
  walkFiles(dir, [&](const std::string&, const std::string& rel, const struct stat&) {
    auto base = rel.substr(rel.find_last_of('/') + 1);
    if (base.starts_with(".quillmere-tmp-")) found = true;
  });
  return found;
}

std::optional<Entry> indexed(Node& n, const std::string& rel) {
  auto f = n.folder(kFolder);
  if (!f) return std::nullopt;
  auto snap = f->snapshot();
  auto it = snap.find(rel);
  if (it == snap.end()) return std::nullopt;
  return it->second;
}

void unlink(Node& a, Node& b) {
  auto li = a.eng->link(b.id->ID);
  ASSERT_TRUE(li);
  li->link->Close();
  ASSERT_TRUE(test::waitFor([&] { return !a.eng->link(b.id->ID) && !b.eng->link(a.id->ID); }, kWait));
}

// Started engines, each syncing folder "f" at <sandbox>/<name>-f, all of one
// account and none linked yet.
struct Mesh {
  test::Sandbox sb;
  std::deque<Node> nodes;

  explicit Mesh(std::vector<std::string> names, const std::function<void(EngineTimings&)>& tune = {}) {
    std::vector<Node*> ptrs;
    for (auto& n : names) {
      nodes.push_back(test::makeNode(sb, n, tune));
      ptrs.push_back(&nodes.back());
    }
    test::shareAccount(ptrs);
    for (auto& n : nodes) {
      EXPECT_TRUE(n.eng->Start());
      EXPECT_TRUE(n.eng->AddFolder(kFolder, "Shared", dir(n), "", false));
      n.folder(kFolder)->waitScanned();
    }
  }
  ~Mesh() {
    for (auto& n : nodes) n.eng->Stop();
  }
  Node& operator[](size_t i) { return nodes[i]; }
  std::string dir(const Node& n) const { return sb.sub(n.name + "-f"); }
  std::string at(const Node& n, const std::string& rel) const { return dir(n) + "/" + rel; }
};

TEST(Sync, ChangesAndTreesTravelBothWays) {
  Mesh m({"alpha", "beta"});
  Node &a = m[0], &b = m[1];
  int64_t t0 = nowNs() - 600 * kSec;
  put(m.at(a, "a.txt"), "alpha", t0);
  put(m.at(a, "d1/d2/deep.txt"), "deep", t0);
  ASSERT_TRUE(makeDirs(m.at(a, "d1/empty")));
  put(m.at(b, "b.txt"), "beta", t0);
  test::link(a, b);

  ASSERT_TRUE(test::waitFor([&] {
    return slurp(m.at(b, "a.txt")) == "alpha" && slurp(m.at(b, "d1/d2/deep.txt")) == "deep" &&
           isDir(m.at(b, "d1/empty")) && slurp(m.at(a, "b.txt")) == "beta";
  }, kWait));

  // An edit and a tree removal on beta, a deletion and a new tree on alpha.
  put(m.at(b, "a.txt"), "edited on beta", t0 + 10 * kSec);
  test::removeAll(m.at(b, "d1"));
  ASSERT_EQ(::unlink(m.at(a, "b.txt").c_str()), 0);
  put(m.at(a, "d3/new.txt"), "new", t0);
  ASSERT_TRUE(test::waitFor([&] {
    return slurp(m.at(a, "a.txt")) == "edited on beta" && !exists(m.at(a, "d1")) && !exists(m.at(b, "b.txt")) &&
           slurp(m.at(b, "d3/new.txt")) == "new";
  }, kWait)) << "a.txt on alpha: " << slurp(m.at(a, "a.txt")).value_or("(none)");

  // The versions made on each device and replaced or deleted from the other
  // are in its bin.
  EXPECT_THAT(binContents(a), ::testing::UnorderedElementsAre("alpha", "deep"));
  EXPECT_THAT(binContents(b), ::testing::UnorderedElementsAre("beta"));
  EXPECT_FALSE(hasTempFile(m.dir(a)));
  EXPECT_FALSE(hasTempFile(m.dir(b)));
  auto gone = indexed(a, "d1/d2");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Deleted && gone->Dir);
}

// With pages of three entries the index crosses in many pages, a deleted
// tree spanning several of them included; a client that asks for the whole
// index without paging, as peers that do not page do, still gets it in one
// reply.
TEST(Sync, IndexOfManyPagesSyncsAndTheWholeIndexIsStillServed) {
  Mesh m({"alpha", "beta"}, [](EngineTimings& t) { t.session.indexPage = 3; });
  Node &a = m[0], &b = m[1];
  int64_t t0 = nowNs() - 600 * kSec;
  auto rel = [](int i) { return "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < 20; i++) put(m.at(a, rel(i)), "alpha " + std::to_string(i), t0);
  put(m.at(b, "zz/beta.txt"), "beta", t0);
  auto whole = [&](Node& n, int skipDir) {
    for (int i = 0; i < 20; i++)
      if (i % 4 != skipDir && slurp(m.at(n, rel(i))) != "alpha " + std::to_string(i)) return false;
    return slurp(m.at(n, "zz/beta.txt")) == "beta";
  };
  test::link(a, b);
  ASSERT_TRUE(test::waitFor([&] { return whole(a, -1) && whole(b, -1); }, kWait));

  test::removeAll(m.at(a, "d1"));
  ASSERT_TRUE(test::waitFor([&] { return !exists(m.at(b, "d1")); }, kWait));
  EXPECT_TRUE(whole(b, 1));
  auto gone = indexed(b, "d1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Deleted && gone->Dir);

  auto li = b.eng->link(a.id->ID);
  ASSERT_TRUE(li);
  auto ctx = Context::background().withTimeout(5s);
  auto st = li->link->Open(ctx);
  ctx.cancel();
  ASSERT_TRUE(st);
  auto s = newSession(std::move(*st), a.id->ID);
  ASSERT_TRUE(s->write(Msg{.T = "open", .Kind = "sync"}));
  ASSERT_TRUE(s->write(Msg{.T = "index", .F = kFolder}));
  auto all = s->read();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->T, "index");
  EXPECT_FALSE(all->More);
  EXPECT_EQ(all->Files, a.folder(kFolder)->servedIndex());
  EXPECT_GT(all->Files.size(), 20u);
  ASSERT_TRUE(s->write(Msg{.T = "index", .F = kFolder, .After = ""}));
  auto first = s->read();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Files.size(), 3u);
  EXPECT_TRUE(first->More);
  auto paged = s->getIndex(kFolder);
  ASSERT_TRUE(paged) << paged.error().message();
  EXPECT_EQ(*paged, all->Files);
  s->close();
}

TEST(Sync, ChangesReachAThirdDeviceThroughTheMiddle) {
  Mesh m({"alpha", "beta", "gamma"});
  Node &a = m[0], &b = m[1], &c = m[2];
  test::link(a, b);
  test::link(b, c);
  int64_t t0 = nowNs() - 600 * kSec;
  put(m.at(a, "from-a/doc.txt"), "written on alpha", t0);
  ASSERT_TRUE(test::waitFor([&] { return slurp(m.at(c, "from-a/doc.txt")) == "written on alpha"; }, kWait));

  put(m.at(c, "from-a/doc.txt"), "edited on gamma", t0 + 10 * kSec);
  ASSERT_TRUE(test::waitFor([&] { return slurp(m.at(a, "from-a/doc.txt")) == "edited on gamma"; }, kWait));

  ASSERT_EQ(::unlink(m.at(a, "from-a/doc.txt").c_str()), 0);
  ASSERT_TRUE(test::waitFor([&] { return !exists(m.at(c, "from-a/doc.txt")); }, kWait));
  EXPECT_FALSE(a.eng->link(c.id->ID));
  EXPECT_FALSE(c.eng->link(a.id->ID));
}

// Stop ends a pull in flight: once it returns nothing more lands in the
// folder or its index, and no temporary file is left.
TEST(Sync, PullInFlightAtStopCommitsNothingAfterwards) {
  Mesh m({"alpha", "beta"});
  Node &a = m[0], &b = m[1];
  int64_t t0 = nowNs() - 600 * kSec;
  std::string body(256 << 10, 'x');
  for (int i = 0; i < 400; i++) put(m.at(a, "many/f" + std::to_string(i) + ".bin"), body, t0);
  a.folder(kFolder)->requestScan();
  ASSERT_TRUE(test::waitFor([&] { return a.folder(kFolder)->snapshot().size() > 400; }, kWait));
  test::link(a, b);
  auto received = [&] {
    size_t n = 0;
    walkFiles(m.dir(b), [&](const std::string&, const std::string& rel, const struct stat&) {
      if (rel.find(".quillmere-tmp-") == std::string::npos) n++;
    });
    return n;
  };
  ASSERT_TRUE(test::waitFor([&] { return received() >= 20; }, kWait));
  b.eng->Stop();
  size_t atStop = received();
  Index indexAtStop = b.folder(kFolder)->snapshot();
  EXPECT_LT(atStop, 400u) << "the pull ended before Stop; nothing was in flight";
  EXPECT_FALSE(hasTempFile(m.dir(b)));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(received(), atStop);
  EXPECT_EQ(b.folder(kFolder)->snapshot(), indexAtStop);
  EXPECT_FALSE(hasTempFile(m.dir(b)));
}

// Changes made while two devices were apart meet when they link again.
TEST(Sync, OfflineEditsAndDeletionsMeetByTheRule) {
  Mesh m({"alpha", "beta"});
  Node &a = m[0], &b = m[1];
  int64_t t0 = nowNs() - 600 * kSec;
  for (auto rel : {"edit-both.txt", "edit-close.txt", "edit-tie.txt", "del-wins.txt", "edit-wins.txt"})
    put(m.at(a, rel), "original", t0);
  test::link(a, b);
  ASSERT_TRUE(test::waitFor([&] { return slurp(m.at(b, "edit-wins.txt")) == "original" &&
                                         slurp(m.at(b, "del-wins.txt")) == "original"; }, kWait));
  unlink(a, b);

  // Both edit: beta's is later by more than the tolerance.
  put(m.at(a, "edit-both.txt"), "alpha's edit", t0 + 100 * kSec);
  put(m.at(b, "edit-both.txt"), "beta's edit", t0 + 200 * kSec);
  // Both edit within the tolerance: the larger version wins.
  put(m.at(a, "edit-close.txt"), "alpha's longer edit", t0 + 100 * kSec);
  put(m.at(b, "edit-close.txt"), "beta", t0 + 100 * kSec + kSec / 2);
  // Both edit within the tolerance to the same size: the later one wins on
  // both sides (0.2 s apart), so they converge.
  put(m.at(a, "edit-tie.txt"), "alpha tie", t0 + 100 * kSec);
  put(m.at(b, "edit-tie.txt"), "beta  tie", t0 + 100 * kSec + kSec / 5);
  // Alpha deletes after beta's edit, then deletes a file beta edits later.
  put(m.at(b, "del-wins.txt"), "beta's early edit", t0 + 50 * kSec);
  ASSERT_EQ(::unlink(m.at(a, "del-wins.txt").c_str()), 0);
  ASSERT_EQ(::unlink(m.at(a, "edit-wins.txt").c_str()), 0);
  std::optional<Entry> del;
  ASSERT_TRUE(test::waitFor([&] {
    del = indexed(a, "edit-wins.txt");
    return del && del->Deleted && indexed(a, "del-wins.txt")->Deleted;
  }, kWait));
  put(m.at(b, "edit-wins.txt"), "beta's late edit", del->MTime + kSec);
  ASSERT_TRUE(test::waitFor([&] {
    auto e = indexed(b, "edit-wins.txt");
    auto c = indexed(b, "edit-close.txt");
    auto ta = indexed(a, "edit-tie.txt"), tb = indexed(b, "edit-tie.txt");
    return e && e->Size == 16 && c && c->Size == 4 && indexed(a, "edit-close.txt")->Size == 19 &&
           ta->MTime == t0 + 100 * kSec && tb->MTime == t0 + 100 * kSec + kSec / 5;
  }, kWait));

  test::link(a, b);
  struct Want {
    const char* rel;
    std::optional<std::string> content;  // none: deleted on both
  };
  std::vector<Want> wants = {
      {"edit-both.txt", "beta's edit"},
      {"edit-close.txt", "alpha's longer edit"},
      {"edit-tie.txt", "beta  tie"},
      {"del-wins.txt", std::nullopt},
      {"edit-wins.txt", "beta's late edit"},
  };
  ASSERT_TRUE(test::waitFor([&] {
    for (auto& w : wants)
      if (slurp(m.at(a, w.rel)) != w.content || slurp(m.at(b, w.rel)) != w.content) return false;
    return true;
  }, kWait)) << [&] {
    std::string s;
    for (auto& w : wants)
      s += std::string(w.rel) + ": alpha=" + slurp(m.at(a, w.rel)).value_or("(none)") +
           " beta=" + slurp(m.at(b, w.rel)).value_or("(none)") + "\n";
    return s;
  }();
  // Losing versions made locally are in the bin of the device that lost them.
  EXPECT_THAT(binContents(a), ::testing::UnorderedElementsAre("alpha's edit", "alpha tie"));
  EXPECT_THAT(binContents(b), ::testing::UnorderedElementsAre("beta", "beta's early edit"));
  // Settled: the deletion stays a deletion on both sides.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(exists(m.at(a, "del-wins.txt")));
  EXPECT_TRUE(indexed(b, "del-wins.txt")->Deleted);
}

// A link, a link to a folder, or another spelling of the name in beta's way:
// beta leaves its disk alone and shows why.
TEST(Sync, LinksAndCaseClashesInTheWayAreLeftAlone) {
  struct Case {
    const char* name;
    const char* rel;  // what alpha creates
    std::function<void(Mesh&, Node&)> prepare;
    const char* obstacle;  // on beta's disk
    const char* errPath;   // the first path beta refuses
    const char* error;
  };
  std::vector<Case> cases = {
      {"link to a file", "link.txt",
       [](Mesh& m, Node& b) {
         m.sb.write("outside.txt", "outside");
         ASSERT_EQ(::symlink(m.sb.sub("outside.txt").c_str(), m.at(b, "link.txt").c_str()), 0);
       },
       "link.txt", "link.txt", "not a regular file"},
      {"link to a folder", "ldir/x.txt",
       [](Mesh& m, Node& b) {
         ASSERT_TRUE(makeDirs(m.sb.sub("outside-dir")));
         ASSERT_EQ(::symlink(m.sb.sub("outside-dir").c_str(), m.at(b, "ldir").c_str()), 0);
       },
       "ldir", "ldir", "not a regular file"},
      {"case clash", "photo.jpg",
       [](Mesh& m, Node& b) {
         put(m.at(b, "Photo.JPG"), "beta's photo", nowNs() - 600 * kSec);
         ASSERT_TRUE(test::waitFor([&] { return indexed(b, "Photo.JPG").has_value(); }, kWait));
         b.folder(kFolder)->setFoldCaseForTest(true);
       },
       "Photo.JPG", "photo.jpg", "a name that differs only in case is in the way (\"Photo.JPG\" is on disk)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m({"alpha", "beta"});
    Node &a = m[0], &b = m[1];
    c.prepare(m, b);
    put(m.at(a, c.rel), "alpha's file", nowNs() - 600 * kSec);
    put(m.at(a, "zz-after.txt"), "after the obstacle", nowNs() - 600 * kSec);
    test::link(a, b);
    std::string want = std::string("Problem syncing with alpha: ") + c.errPath + ": ";
    ASSERT_TRUE(test::waitFor([&] { return b.eng->Status(kFolder).starts_with(want); }, kWait))
        << b.eng->Status(kFolder);
    EXPECT_THAT(b.eng->Status(kFolder), HasSubstr(c.error));
    // The refusal costs only that path: the rest of the pull goes on.
    EXPECT_EQ(slurp(m.at(b, "zz-after.txt")), "after the obstacle");
    // The obstacle and whatever it leads to are untouched.
    struct stat st;
    ASSERT_EQ(::lstat(m.at(b, c.obstacle).c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.obstacle != std::string("Photo.JPG"));
    if (exists(m.sb.sub("outside.txt"))) {
      EXPECT_EQ(m.sb.read("outside.txt"), "outside");
    }
    if (exists(m.at(b, "Photo.JPG"))) {
      EXPECT_EQ(slurp(m.at(b, "Photo.JPG")), "beta's photo");
    }
    EXPECT_FALSE(exists(m.sb.sub("outside-dir/x.txt")));
    EXPECT_FALSE(slurp(m.at(b, c.rel)).has_value()) << "nothing written through the obstacle";
    EXPECT_FALSE(hasTempFile(m.dir(b)));
    EXPECT_FALSE(hasTempFile(m.sb.sub("outside-dir")));
  }
}

// A folder beta cannot trust takes nothing in and spreads no deletion.
TEST(Sync, UnsafeFolderReceivesNothingAndSpreadsNoDeletion) {
  struct Case {
    const char* name;
    std::function<void(Mesh&, Node&)> spoil;
  };
  std::vector<Case> cases = {
      {"emptied",
       [](Mesh& m, Node& b) {
         ASSERT_EQ(::unlink(m.at(b, "keep.txt").c_str()), 0);
         test::removeAll(m.at(b, "sub"));
       }},
      {"swapped",
       [](Mesh& m, Node& b) {
         ASSERT_EQ(::rename(m.dir(b).c_str(), (m.dir(b) + ".old").c_str()), 0);
         put(m.at(b, "other.txt"), "another folder", nowNs() - 600 * kSec);
       }},
      {"missing", [](Mesh& m, Node& b) { test::removeAll(m.dir(b)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m({"alpha", "beta"});
    Node &a = m[0], &b = m[1];
    int64_t t0 = nowNs() - 600 * kSec;
    put(m.at(a, "keep.txt"), "keep", t0);
    put(m.at(a, "sub/keep2.txt"), "keep too", t0);
    test::link(a, b);
    ASSERT_TRUE(test::waitFor([&] { return slurp(m.at(b, "sub/keep2.txt")) == "keep too"; }, kWait));

    c.spoil(m, b);
    ASSERT_TRUE(test::waitFor([&] { return !b.folder(kFolder)->Problem().empty(); }, kWait));
    put(m.at(a, "new.txt"), "new", t0);
    ASSERT_TRUE(test::waitFor([&] {
      return b.eng->Status(kFolder).starts_with("Problem syncing with alpha: new.txt: ");
    }, kWait)) << b.eng->Status(kFolder);
    // Give a wrongly recorded deletion time to be confirmed and travel.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(exists(m.at(b, "new.txt")));
    for (auto rel : {"keep.txt", "sub/keep2.txt"}) {
      auto e = indexed(b, rel);
      ASSERT_TRUE(e) << rel;
      EXPECT_FALSE(e->Deleted) << rel;
      EXPECT_TRUE(exists(m.at(a, rel))) << rel;
      EXPECT_FALSE(indexed(a, rel)->Deleted) << rel;
    }
    EXPECT_FALSE(hasTempFile(m.sb.path()));
  }
}

// ---------------------------------------------------------------------------
// A peer driven by the test over one end of a real link.

struct FakePeer {
  // Answers a "get"; false ends the stream.
  using GetFn = std::function<bool(session&, const Msg&)>;
  struct Round {
    FileMap index;
    GetFn get;
  };

  Node me;
  Node& target;
  LinkPtr end;
  std::vector<Round> rounds;  // one per sync stream; the last one repeats
  std::mutex mu;
  std::vector<TimePoint> opened;     // guarded by mu
  std::vector<std::string> statusAtOpen;  // guarded by mu
  std::vector<std::thread> threads;  // guarded by mu
  std::unique_ptr<session> ctl;
  std::thread acceptor;

  FakePeer(test::Sandbox& sb, Node& target) : me(test::makeNode(sb, "fake")), target(target) {}

  void connect() {
    test::shareAccount({&me, &target});
    auto [mine, theirs] = test::makeLinkPair(me, target);
    ASSERT_TRUE(mine && theirs);
    end = mine;
    target.eng->addLink(theirs);
    acceptor = std::thread([this] { acceptLoop(); });
  }

  void announce(int64_t gen) {
    if (!ctl) {
      auto st = end->Open(Context::background());
      ASSERT_TRUE(st);
      ctl = newSession(std::move(*st), target.id->ID);
      Msg open;
      open.T = "open";
      open.Kind = "ctl";
      ASSERT_TRUE(ctl->write(open));
    }
    Msg m;
    m.T = "state";
    m.State = PeerState{"fake", {FolderInfo{kFolder, "Shared", "", gen, 0}}, {}, false};
    ASSERT_TRUE(ctl->write(m));
  }

  int syncStreams() {
    std::lock_guard lk(mu);
    return int(opened.size());
  }

  ~FakePeer() {
    if (end) end->Close();
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }

  void acceptLoop() {
    for (;;) {
      auto st = end->Accept(Context::background());
      if (!st) return;
      auto conn = std::make_shared<ConnPtr>(std::move(*st));
      std::lock_guard lk(mu);
      threads.emplace_back([this, conn] { serve(newSession(std::move(*conn), target.id->ID)); });
    }
  }

  void serve(std::unique_ptr<session> s) {
    auto first = s->read();
    if (!first || first->T != "open") return s->stream().close();
    if (first->Kind == "ping") {
      Msg pong;
      pong.T = "pong";
      (void)s->write(pong);
    } else if (first->Kind == "ctl") {
      while (s->read()) {
      }
    } else if (first->Kind == "sync") {
      serveSync(*s);
    }
    s->stream().close();
  }

  void serveSync(session& s) {
    size_t round;
    {
      std::lock_guard lk(mu);
      round = std::min(opened.size(), rounds.size() - 1);
      opened.push_back(Clock::now());
      statusAtOpen.push_back(target.eng->Status(kFolder));
    }
    for (;;) {
      auto m = s.read();
      if (!m || m->T == "bye") return;
      if (m->T == "index") {
        Msg r;
        r.T = "index";
        r.Files = rounds[round].index;
        if (!s.write(r)) return;
      } else if (m->T == "get") {
        if (!rounds[round].get(s, *m)) return;
      }
    }
  }
};

Status sendFile(session& s, int64_t size, int64_t mtime, const std::string& body) {
  Msg f;
  f.T = "file";
  f.Size = size;
  f.MTime = mtime;
  f.Origin = "fake";
  QM_TRY(s.write(f));
  QM_TRY(s.w.write(body.data(), body.size()));
  return s.w.flush();
}

Entry fileEntry(int64_t size, int64_t mtime) {
  Entry e;
  e.Size = size;
  e.MTime = mtime;
  e.Origin = "fake";
  return e;
}

// Starts n and has it sync the shared folder at dir, for a fake peer to feed.
Status startSharing(Node& n, const std::string& dir) {
  QM_TRY(n.eng->Start());
  return n.eng->AddFolder(kFolder, "Shared", dir, "", false);
}

TEST(Sync, GarbagePeerCannotWriteOutsideAndIsRetried) {
  test::Sandbox sb;
  Node b = test::makeNode(sb, "beta", [](EngineTimings& t) { t.backoffUnit = 100ms; });
  std::string dir = sb.sub("beta-f");
  ASSERT_TRUE(startSharing(b, dir));
  b.folder(kFolder)->waitScanned();
  sb.write("victim.txt", "outside");
  sb.write("gone.txt", "outside");

  int64_t mt = nowNs() - 600 * kSec;
  FileMap hostile;
  for (std::string rel : std::vector<std::string>{"../victim.txt", sb.sub("victim.txt"), "a/../../victim.txt", "./x", "a//b", ".."})
    hostile[rel] = fileEntry(7, mt + 100 * kSec);
  Entry dirE;
  dirE.Dir = true;
  dirE.MTime = mt;
  hostile["../made-dir"] = dirE;
  hostile[sb.sub("made-dir")] = dirE;
  Entry delE;
  delE.Deleted = true;
  delE.MTime = nowNs();
  hostile["../gone.txt"] = delE;
  hostile[sb.sub("gone.txt")] = delE;

  FakePeer peer(sb, b);
  auto withFile = [&](int64_t size) {
    FileMap m = hostile;
    m["z.bin"] = fileEntry(size, mt);
    return m;
  };
  peer.rounds = {
      {withFile(5), [&](session& s, const Msg&) { return bool(sendFile(s, -1, mt, "")); }},
      {withFile(5), [&](session& s, const Msg&) { return bool(sendFile(s, int64_t(2) << 40, mt, "hello")); }},
      {withFile(1000),
       [&](session& s, const Msg&) {
         (void)sendFile(s, 1000, mt, "only ten b");
         std::this_thread::sleep_for(50ms);
         return false;
       }},
      {withFile(5), [&](session& s, const Msg&) { return bool(sendFile(s, 5, mt, "hello")); }},
  };
  peer.connect();
  peer.announce(1);

  ASSERT_TRUE(test::waitFor([&] { return slurp(dir + "/z.bin") == "hello"; }, kWait))
      << "pulls: " << peer.syncStreams();
  std::vector<TimePoint> opened;
  std::vector<std::string> statuses;
  {
    std::lock_guard lk(peer.mu);
    opened = peer.opened;
    statuses = peer.statusAtOpen;
  }
  ASSERT_GE(opened.size(), 4u);
  // Each retry waited out the back-off (100 ms x 2^n) of the failure before it.
  for (size_t i = 1; i < 4; i++)
    EXPECT_GE(opened[i] - opened[i - 1], 100ms * (1 << i)) << "retry " << i;
  EXPECT_THAT(statuses[1], StartsWith("Problem syncing with fake: z.bin: transfer: "));
  EXPECT_THAT(statuses[1], HasSubstr("bad file size"));
  EXPECT_THAT(statuses[2], StartsWith("Problem syncing with fake: z.bin: transfer: "));
  EXPECT_THAT(statuses[2], HasSubstr("bad file header"));
  EXPECT_THAT(statuses[3], StartsWith("Problem syncing with fake: z.bin: transfer: "));
  EXPECT_THAT(statuses[3], HasSubstr("unexpected EOF"));
  EXPECT_THAT(statuses[3], Not(HasSubstr("transfer: transfer:")));
  ASSERT_TRUE(test::waitFor([&] { return !b.eng->Status(kFolder).starts_with("Problem"); }, kWait));

  EXPECT_EQ(sb.read("victim.txt"), "outside");
  EXPECT_EQ(sb.read("gone.txt"), "outside");
  EXPECT_FALSE(exists(sb.sub("made-dir")));
  EXPECT_FALSE(exists(sb.sub("x")));
  EXPECT_FALSE(hasTempFile(sb.path()));
  auto snap = b.folder(kFolder)->snapshot();
  for (auto& [rel, _] : snap) EXPECT_TRUE(safeRel(rel)) << rel;
  b.eng->Stop();
}

// The folder is edited just as a peer's version of the same file arrives:
// the download never replaces the edit unseen.
TEST(Sync, LocalEditDuringDownloadIsNotOverwrittenBlindly) {
  test::Sandbox sb;
  Node b = test::makeNode(sb, "beta");
  std::string dir = sb.sub("beta-f");
  ASSERT_TRUE(startSharing(b, dir));
  int64_t t0 = nowNs() - 600 * kSec;
  put(dir + "/newer-edit.txt", "old", t0);
  put(dir + "/older-edit.txt", "old", t0);
  ASSERT_TRUE(test::waitFor([&] { return indexed(b, "newer-edit.txt") && indexed(b, "older-edit.txt"); }, kWait));

  // The peer's versions are 100 s newer than the indexed ones; the local
  // edits land between beta's decision to fetch and the file's arrival.
  int64_t remoteT = t0 + 100 * kSec;
  std::map<std::string, int64_t> editT = {{"newer-edit.txt", t0 + 200 * kSec}, {"older-edit.txt", t0 + 50 * kSec}};
  FakePeer peer(sb, b);
  FileMap idx = {{"newer-edit.txt", fileEntry(6, remoteT)}, {"older-edit.txt", fileEntry(6, remoteT)}};
  peer.rounds = {{idx, [&](session& s, const Msg& m) {
                    put(dir + "/" + m.P, "local edit", editT.at(m.P));
                    return bool(sendFile(s, 6, remoteT, "remote"));
                  }}};
  peer.connect();
  peer.announce(1);

  ASSERT_TRUE(test::waitFor([&] {
    auto e = indexed(b, "older-edit.txt");
    return e && e->Origin == "fake";
  }, kWait));
  ASSERT_TRUE(test::waitFor([&] {
    return !b.eng->Status(kFolder).starts_with("Syncing") && peer.syncStreams() >= 1;
  }, kWait));
  // The later edit stays, as this device's version.
  EXPECT_EQ(slurp(dir + "/newer-edit.txt"), "local edit");
  auto kept = indexed(b, "newer-edit.txt");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Origin, b.id->ID);
  EXPECT_EQ(kept->Size, 10);
  // The earlier edit loses to the peer's version but is kept in the bin.
  EXPECT_EQ(slurp(dir + "/older-edit.txt"), "remote");
  EXPECT_THAT(binContents(b), ::testing::UnorderedElementsAre("local edit"));
  EXPECT_FALSE(hasTempFile(dir));
  b.eng->Stop();
}

// A link put in a file's way after beta asked for the file: beta refuses
// that file, reads its bytes past, and takes the next one on the same stream.
TEST(Sync, ObstacleAfterTheRequestCostsOnlyThatFile) {
  test::Sandbox sb;
  Node b = test::makeNode(sb, "beta");
  std::string dir = sb.sub("beta-f");
  ASSERT_TRUE(startSharing(b, dir));
  b.folder(kFolder)->waitScanned();
  sb.write("outside.txt", "outside");
  int64_t mt = nowNs() - 600 * kSec;
  FakePeer peer(sb, b);
  peer.rounds = {{{{"a.txt", fileEntry(6, mt)}, {"b.txt", fileEntry(6, mt)}}, [&](session& s, const Msg& m) {
                    if (m.P == "a.txt") {
                      EXPECT_EQ(::symlink(sb.sub("outside.txt").c_str(), (dir + "/a.txt").c_str()), 0);
                    }
                    return bool(sendFile(s, 6, mt, "remote"));
                  }}};
  peer.connect();
  peer.announce(1);

  ASSERT_TRUE(test::waitFor([&] { return slurp(dir + "/b.txt") == "remote"; }, kWait));
  EXPECT_EQ(peer.syncStreams(), 1) << "b.txt came on the stream a.txt was refused on";
  ASSERT_TRUE(test::waitFor([&] { return b.eng->Status(kFolder).starts_with("Problem"); }, kWait));
  EXPECT_THAT(b.eng->Status(kFolder), StartsWith("Problem syncing with fake: a.txt: "));
  struct stat st;
  ASSERT_EQ(::lstat((dir + "/a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(sb.read("outside.txt"), "outside");
  EXPECT_FALSE(hasTempFile(dir));
  b.eng->Stop();
}

// The user moved a synced folder elsewhere and left a link in its place: a
// peer's deletion of a file in it does not follow the link.
TEST(Sync, DeletionDoesNotFollowALinkedFolder) {
  test::Sandbox sb;
  Node b = test::makeNode(sb, "beta");
  std::string dir = sb.sub("beta-f");
  ASSERT_TRUE(startSharing(b, dir));
  int64_t t0 = nowNs() - 600 * kSec;
  put(dir + "/photos/x.jpg", "picture", t0);
  ASSERT_TRUE(test::waitFor([&] { return indexed(b, "photos/x.jpg").has_value(); }, kWait));
  ASSERT_EQ(::rename((dir + "/photos").c_str(), sb.sub("moved-photos").c_str()), 0);
  ASSERT_EQ(::symlink(sb.sub("moved-photos").c_str(), (dir + "/photos").c_str()), 0);

  Entry del;
  del.Deleted = true;
  del.MTime = nowNs() + 60 * kSec;
  del.Origin = "fake";
  Entry other = fileEntry(5, t0);
  FakePeer peer(sb, b);
  peer.rounds = {{{{"photos/x.jpg", del}, {"other.txt", other}},
                  [&](session& s, const Msg&) { return bool(sendFile(s, 5, t0, "other")); }}};
  peer.connect();
  peer.announce(1);
  ASSERT_TRUE(test::waitFor([&] { return slurp(dir + "/other.txt") == "other"; }, kWait));
  ASSERT_TRUE(test::waitFor([&] { return !b.eng->Status(kFolder).starts_with("Syncing"); }, kWait));
  EXPECT_EQ(slurp(sb.sub("moved-photos/x.jpg")), "picture");
  EXPECT_TRUE(binContents(b).empty());
  auto e = indexed(b, "photos/x.jpg");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Deleted);
  b.eng->Stop();
}

}  // namespace
}  // namespace qm
