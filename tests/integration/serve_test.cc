// Serving a folder to a peer over a real link: the engine is the server, the
// test speaks the client side of a sync stream itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "core/sync/proto.h"
#include "tests/integration/engines.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void setMTime(const std::string& path, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Fetched {
  Entry e;
  std::string body;
};

// Fetches one file; the error text when the server refuses.
Result<Fetched> fetch(session& s, const std::string& folder, const std::string& path) {
  Fetched out;
  auto st = s.getFile(folder, path, [&](const Entry& e, Reader& r) -> Status {
    out.e = e;
    out.body.resize(static_cast<size_t>(e.Size));
    if (e.Size > 0) QM_TRY(readFull(r, out.body.data(), out.body.size()));
    return ok();
  });
  if (!st) return fail(st.error());
  return out;
}

std::string errText(const Result<Fetched>& r) { return r ? std::string("<success>") : r.error().message(); }

struct Serve : ::testing::Test {
  test::Sandbox sb;
  Node srv = test::makeNode(sb, "server");
  Node cli = test::makeNode(sb, "client");
  LinkPtr toSrv;  // the client's end of the link
  std::string root;
  std::string big;

  void tune(Duration syncIdle) { srv.eng->timings.syncIdle = syncIdle; }

  void SetUp() override {
    root = sb.sub("docs");
    std::mt19937 rng(7);
    big.resize((5u << 20) + 17);  // several chunks and buffer lengths, not a multiple of either
    for (auto& c : big) c = static_cast<char>(rng());
    sb.write("docs/a.txt", "hello");
    sb.write("docs/empty", "");
    sb.write("docs/sub/c.txt", "inner");
    sb.write("docs/big.bin", big);
    sb.write("docs/victim.txt", "to be swapped");
    sb.write("docs/gone.txt", "to be removed");
    // Old times, so the first scan indexes every file at once.
    int64_t old = nowNs() - 3600LL * 1'000'000'000;
    for (const char* f : {"a.txt", "empty", "sub/c.txt", "big.bin", "victim.txt", "gone.txt"})
      setMTime(root + "/" + f, old);

    test::shareAccount({&srv, &cli});
    ASSERT_TRUE(srv.eng->Start());
    ASSERT_TRUE(cli.eng->Start());
    ASSERT_TRUE(srv.eng->AddFolder("docs", "Docs", root, "", false));
    auto f = srv.folder("docs");
    ASSERT_TRUE(f);
    f->waitScanned();
    ASSERT_EQ(indexed("big.bin").Size, static_cast<int64_t>(big.size()));

    auto [lc, ls] = test::makeLinkPair(cli, srv);
    ASSERT_TRUE(ls && lc);
    std::thread t([&, ls = ls] { srv.eng->addLink(ls); });
    cli.eng->addLink(lc);
    t.join();
    ASSERT_TRUE(srv.eng->link(cli.id->ID));
    toSrv = lc;
  }
  void TearDown() override {
    srv.eng->Stop();
    cli.eng->Stop();
  }

  Entry indexed(const std::string& rel) {
    auto f = srv.folder("docs");
    auto lk = f->lock();
    auto it = f->filesLocked().find(rel);
    return it == f->filesLocked().end() ? Entry{} : it->second;
  }

  // A sync stream to the server, past its "open".
  std::unique_ptr<session> openSync() {
    auto ctx = Context::background().withTimeout(5s);
    auto st = toSrv->Open(ctx);
    ctx.cancel();
    EXPECT_TRUE(st);
    if (!st) return nullptr;
    auto s = newSession(std::move(*st), srv.id->ID);
    Msg open;
    open.T = "open";
    open.Kind = "sync";
    s->stream().setWriteDeadline(Clock::now() + 5s);
    EXPECT_TRUE(s->write(open));
    return s;
  }
};

TEST_F(Serve, IndexAndFilesIncludingEmptyAndLarge) {
  auto s = openSync();
  ASSERT_TRUE(s);
  auto idx = s->getIndex("docs");
  ASSERT_TRUE(idx) << idx.error().message();
  auto f = srv.folder("docs");
  {
    auto lk = f->lock();
    ASSERT_EQ(idx->size(), f->filesLocked().size());
    for (const auto& [rel, e] : f->filesLocked()) {
      auto it = idx->find(rel);
      ASSERT_NE(it, idx->end()) << rel;
      EXPECT_EQ(it->second, e) << rel;
    }
  }
  EXPECT_TRUE(idx->at("sub").Dir);

  struct Want {
    const char* path;
    std::string body;
  };
  for (const Want& w : {Want{"a.txt", "hello"}, Want{"empty", ""}, Want{"big.bin", big},
                        Want{"sub/c.txt", "inner"}, Want{"empty", ""}}) {
    auto got = fetch(*s, "docs", w.path);
    ASSERT_TRUE(got) << w.path << ": " << got.error().message();
    Entry e = indexed(w.path);
    EXPECT_EQ(got->e.Size, static_cast<int64_t>(w.body.size())) << w.path;
    EXPECT_EQ(got->e.MTime, e.MTime) << w.path;
    EXPECT_EQ(got->e.Origin, srv.id->ID) << w.path;
    EXPECT_TRUE(got->body == w.body) << w.path;
  }

  // "bye" ends the stream from the server's side.
  Msg bye;
  bye.T = "bye";
  ASSERT_TRUE(s->write(bye));
  s->stream().setReadDeadline(Clock::now() + 10s);
  auto after = s->read();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(errEOF)) << after.error().message();
}

TEST_F(Serve, ErrorRepliesLeaveTheStreamUsable) {
  auto s = openSync();
  ASSERT_TRUE(s);
  auto idx = s->getIndex("nope");
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().message(), "unknown folder");
  EXPECT_TRUE(s->getIndex("docs"));

  struct Case {
    const char* folder;
    const char* path;
    const char* err;
  };
  const Case cases[] = {
      {"nope", "a.txt", "unknown file"},  // a folder not synced here: a file, not a folder, is unknown
      {"docs", "../x", "unknown file"},
      {"docs", "sub/../../x", "unknown file"},
      {"docs", "/etc/passwd", "unknown file"},
      {"docs", "sub\\c.txt", "unknown file"},
      {"docs", "c:x", "unknown file"},
      {"docs", "./a.txt", "unknown file"},
      {"docs", "", "unknown file"},
      {"docs", "missing.txt", "no such file"},
      {"docs", "sub", "no such file"},  // a directory
  };
  for (const Case& c : cases) {
    auto r = fetch(*s, c.folder, c.path);
    EXPECT_EQ(errText(r), c.err) << c.folder << " " << c.path;
    // Each refusal is followed by a working request on the same stream.
    auto ok = fetch(*s, "docs", "a.txt");
    ASSERT_TRUE(ok) << "after " << c.path << ": " << ok.error().message();
    EXPECT_EQ(ok->body, "hello");
  }

  Msg odd;
  odd.T = "pong";
  ASSERT_TRUE(s->write(odd));
  auto reply = s->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->T, "err");
  EXPECT_EQ(reply->Err, "unknown request");
  EXPECT_TRUE(s->getIndex("docs"));
}

// Requests sent ahead of their replies are answered in order, an error
// reply among them included, and the last answer is not held back.
TEST_F(Serve, RequestsAskedAheadAreAnsweredInOrder) {
  auto s = openSync();
  ASSERT_TRUE(s);
  const std::vector<std::pair<std::string, std::string>> asks = {
      {"a.txt", "hello"}, {"missing.txt", ""}, {"big.bin", big}, {"empty", ""}, {"sub/c.txt", "inner"}};
  for (const auto& [path, _] : asks) ASSERT_TRUE(s->askFile("docs", path));
  ASSERT_TRUE(s->w.flush());
  for (const auto& [path, body] : asks) {
    std::string got;
    auto st = s->takeFile([&](const Entry& e, Reader& r) -> Status {
      got.resize(static_cast<size_t>(e.Size));
      if (e.Size > 0) QM_TRY(readFull(r, got.data(), got.size()));
      return ok();
    });
    if (path == "missing.txt") {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "no such file");
      continue;
    }
    ASSERT_TRUE(st) << path << ": " << st.error().message();
    EXPECT_TRUE(got == body) << path;
  }
}

TEST_F(Serve, DiskDifferingFromTheIndexIsRefused) {
  auto s = openSync();
  ASSERT_TRUE(s);

  // A symbolic link where an indexed file was; the scan confirms the loss
  // only seconds later, so the entry is still there.
  ASSERT_EQ(::unlink((root + "/victim.txt").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a.txt").c_str(), (root + "/victim.txt").c_str()), 0);
  EXPECT_EQ(errText(fetch(*s, "docs", "victim.txt")), "cannot read file");

  ASSERT_EQ(::unlink((root + "/gone.txt").c_str()), 0);
  EXPECT_EQ(errText(fetch(*s, "docs", "gone.txt")), "cannot read file");

  // Touched: same content, a new time. A fresh file waits for a later scan,
  // so the index still holds the old time.
  int64_t before = indexed("a.txt").MTime;
  setMTime(root + "/a.txt", nowNs());
  EXPECT_EQ(errText(fetch(*s, "docs", "a.txt")), "file changed, try again");

  // Same size, times under 1.5 s apart: still the same file.
  setMTime(root + "/sub/c.txt", indexed("sub/c.txt").MTime + 1'400'000'000);
  EXPECT_TRUE(fetch(*s, "docs", "sub/c.txt"));

  auto ok = fetch(*s, "docs", "empty");
  EXPECT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(test::waitFor([&] { return indexed("a.txt").MTime != before; }, 15s));
  auto again = fetch(*s, "docs", "a.txt");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "hello");
}

TEST_F(Serve, RefusedFileAsksTheFolderToRescan) {
  // The disk stays as it is, so no watcher event fires: only the refusal
  // can bring the scan that puts the disk's time back into the index.
  auto s = openSync();
  ASSERT_TRUE(s);
  auto f = srv.folder("docs");
  int64_t disk = indexed("sub/c.txt").MTime;
  {
    auto lk = f->lock();
    f->filesLocked()["sub/c.txt"].MTime = disk - 10'000'000'000;
  }
  EXPECT_EQ(errText(fetch(*s, "docs", "sub/c.txt")), "file changed, try again");
  ASSERT_TRUE(test::waitFor([&] { return indexed("sub/c.txt").MTime == disk; }, 10s));
  auto got = fetch(*s, "docs", "sub/c.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "inner");

  // A size that differs is a change too, whatever the time.
  {
    auto lk = f->lock();
    f->filesLocked()["a.txt"].Size = 4;
  }
  EXPECT_EQ(errText(fetch(*s, "docs", "a.txt")), "file changed, try again");
  ASSERT_TRUE(test::waitFor([&] { return indexed("a.txt").Size == 5; }, 10s));
}

TEST_F(Serve, AwayFilesAreNotServed) {
  auto f = srv.folder("docs");
  {
    auto lk = f->lock();
    f->awayLocked().insert("a.txt");
  }
  auto s = openSync();
  ASSERT_TRUE(s);
  auto idx = s->getIndex("docs");
  ASSERT_TRUE(idx);
  EXPECT_FALSE(idx->count("a.txt"));
  EXPECT_TRUE(idx->count("big.bin"));
  EXPECT_FALSE(fetch(*s, "docs", "a.txt"));
  {
    auto lk = f->lock();
    f->awayLocked().erase("a.txt");
  }
}

TEST_F(Serve, IdleStreamIsEnded) {
  tune(300ms);
  auto s = openSync();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->getIndex("docs"));
  std::this_thread::sleep_for(1s);
  s->stream().setReadDeadline(Clock::now() + 10s);
  auto m = s->read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(errEOF)) << m.error().message();
}

}  // namespace
}  // namespace qm
