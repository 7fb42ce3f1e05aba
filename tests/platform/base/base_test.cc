#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/file.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"
#include "platform/base/sync.h"
#include "platform/base/timer.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

TEST(Error, WrapKeepsIdentityThroughChain) {
  static const Error fixed = Error::sentinel("folder not synced");
  Error e = Error::wrap("pull", Error::wrap("transfer", fixed));
  EXPECT_EQ(e.message(), "pull: transfer: folder not synced");
  EXPECT_TRUE(e.is(fixed));
  // Same text, different identity: not the same error.
  EXPECT_FALSE(Error("folder not synced").is(fixed));
  EXPECT_FALSE(e.is(Error::sentinel("folder not synced")));
}

TEST(Error, KindLooksThroughWrapsAndOuterKindWins) {
  Error timeout = Error::sentinel("i/o timeout", ErrorKind::Timeout);
  Error e = Error::wrap("pull", Error::wrap("transfer", timeout, ErrorKind::Transfer));
  EXPECT_EQ(e.message(), "pull: transfer: i/o timeout");
  EXPECT_EQ(e.kind(), ErrorKind::Transfer);  // the outermost kind that says something
  EXPECT_TRUE(e.isKind(ErrorKind::Transfer));
  EXPECT_TRUE(e.isKind(ErrorKind::Timeout));
  EXPECT_FALSE(e.isKind(ErrorKind::Other));
  EXPECT_FALSE(e.isKind(ErrorKind::Conn));

  Error plain("no kind");
  EXPECT_EQ(plain.kind(), ErrorKind::Other);
  EXPECT_TRUE(plain.isKind(ErrorKind::Other));
  // Same text as a connection error, but made as a plain error: text never decides.
  EXPECT_FALSE(Error("transfer: i/o timeout").isKind(ErrorKind::Transfer));
  // A text of its own keeps the kind of its cause.
  EXPECT_EQ(Error::withCause("the disk is full", errnoError("write x", ENOSPC)).kind(), ErrorKind::DiskFull);
  // The fixed errors of contexts carry their kind.
  EXPECT_EQ(Error::wrap("dial", errCanceled).kind(), ErrorKind::Canceled);
  EXPECT_EQ(Error::wrap("dial", errDeadlineExceeded).kind(), ErrorKind::Timeout);
}

TEST(Error, ErrnoKinds) {
  struct Case {
    int err;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::NotFound},       {EEXIST, ErrorKind::Exists},
      {ENOTEMPTY, ErrorKind::Exists},      {ENOSPC, ErrorKind::DiskFull},
      {EDQUOT, ErrorKind::DiskFull},       {EACCES, ErrorKind::PermissionDenied},
      {EROFS, ErrorKind::PermissionDenied}, {ECONNRESET, ErrorKind::Conn},
      {ECONNREFUSED, ErrorKind::Conn},     {EPIPE, ErrorKind::Conn},
      {ETIMEDOUT, ErrorKind::Timeout},     {EINVAL, ErrorKind::InvalidInput},
      {EIO, ErrorKind::Other},             {EMFILE, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    Error e = errnoError("op /x", c.err);
    EXPECT_EQ(e.kind(), c.kind) << kindName(e.kind());
    EXPECT_EQ(Error::wrap("outer", e).kind(), c.kind);
    EXPECT_EQ(e.is(errDiskFull), c.kind == ErrorKind::DiskFull);
    EXPECT_TRUE(e.message().starts_with("op /x: ")) << e.message();
  }
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto parent = Context::background().withCancel();
  auto child = parent.withTimeout(10s);
  auto grandchild = child.withCancel();
  grandchild.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(child.done());
  std::atomic<bool> fired{false};
  child.onDone([&] { fired = true; });
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(child.err().error().is(errCanceled));
}

TEST(Context, DeadlineFiresCallbacksAndWakesWaiters) {
  auto ctx = Context::background().withTimeout(50ms);
  std::atomic<bool> fired{false};
  ctx.onDone([&] { fired = true; });
  auto start = Clock::now();
  ctx.wait();
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_TRUE(test::waitFor([&] { return fired.load(); }, 1000ms));
  EXPECT_TRUE(ctx.err().error().is(errDeadlineExceeded));
  // A child of an expired context is done at once, and keeps the earlier deadline.
  auto c = ctx.withTimeout(1h);
  EXPECT_TRUE(c.done());
}

TEST(Signal, BurstsCollapseAndNotifyNeverBlocks) {
  Signal s;
  for (int i = 0; i < 1000; i++) s.notify();
  EXPECT_TRUE(s.waitFor(0ms));
  EXPECT_FALSE(s.waitFor(20ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.notify();
  });
  EXPECT_TRUE(s.waitFor(2s));
  t.join();
}

TEST(Done, WakesAllWaiters) {
  Done d;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) ts.emplace_back([&] { d.wait(); woke++; });
  EXPECT_FALSE(d.waitFor(10ms));
  d.fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(d.waitFor(0ms));
}

TEST(Timers, OrderCancelAndReset) {
  std::mutex mu;
  std::vector<int> order;
  auto add = [&](int v) { std::lock_guard lk(mu); order.push_back(v); };
  auto& T = Timers::shared();
  T.after(60ms, [&] { add(3); });
  T.after(20ms, [&] { add(1); });
  auto c = T.after(30ms, [&] { add(99); });
  auto r = T.after(10ms, [&] { add(2); });
  r.reset(40ms);  // moves it after the 20 ms timer
  EXPECT_TRUE(c.cancel());
  EXPECT_FALSE(c.cancel());
  ASSERT_TRUE(test::waitFor([&] { std::lock_guard lk(mu); return order.size() == 3; }, 2000ms));
  std::this_thread::sleep_for(30ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Callers drop their handles; a timer that fired or was cancelled must not
// stay behind, on the timer thread or through its captures.
TEST(Timers, FiredAndCancelledLeaveNothingBehind) {
  auto& T = Timers::shared();
  const size_t before = T.waiting();
  constexpr int kN = 1000;
  auto token = std::make_shared<int>(0);  // captured by every callback
  std::atomic<int> fired{0};
  std::vector<TimerHandle> kept;
  for (int i = 0; i < kN; i++) {
    auto h = T.after(1ms, [token, &fired] { fired++; });
    if (i % 10 == 0) kept.push_back(h);
    T.after(1h, [token] {}).cancel();
  }
  ASSERT_TRUE(test::waitFor([&] { return fired == kN; }, 5000ms));
  EXPECT_LE(T.waiting(), before);
  // Only the kept handles hold their timers now.
  ASSERT_TRUE(test::waitFor([&] { return token.use_count() == 1 + static_cast<long>(kept.size()); }, 2000ms))
      << token.use_count();

  // Those stay safe to use: nothing pending, nothing to cancel; re-arming a
  // fired timer works, a cancelled one stays cancelled.
  for (auto& h : kept) {
    EXPECT_FALSE(h.pending());
    EXPECT_FALSE(h.cancel());
  }
  std::atomic<int> again{0};
  auto r = T.after(1ms, [&again] { again++; });
  auto c = T.after(1h, [&again] { again += 100; });
  ASSERT_TRUE(test::waitFor([&] { return again == 1; }, 2000ms));
  EXPECT_TRUE(c.cancel());
  // Long enough that r cannot fire before pending() looks, even on a busy
  // machine (1 ms did, once).
  r.reset(300ms);
  c.reset(1ms);
  EXPECT_TRUE(r.pending());
  EXPECT_FALSE(c.pending());
  ASSERT_TRUE(test::waitFor([&] { return again == 2; }, 2000ms));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(again, 2);
  EXPECT_LE(T.waiting(), before);

  kept.clear();
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Log, PrefixFormat) {
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} $)");
  EXPECT_TRUE(std::regex_match(log::timePrefix(), re)) << log::timePrefix();
}

TEST(Log, DebugLinesOnlyWhenEnabled) {
  test::Sandbox sb;
  std::string path = sb.sub("x.log");
  ASSERT_TRUE(log::setFile(path));
  log::setDebug(false);
  log::debug("hidden {}", 1);
  log::info("[Docs] shown {}", 2);
  log::setDebug(true);
  log::debug("visible");
  log::setStderr();
  log::setDebug(false);
  auto text = *readFile(path);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find(".") , std::string::npos);
  EXPECT_NE(text.find(" [Docs] shown 2\n"), std::string::npos);
  EXPECT_NE(text.find(" debug: visible\n"), std::string::npos);
}

// Sized from the file, but whole whatever its size says: empty, large,
// and a file that reports no size at all.
TEST(File, ReadWholeFiles) {
  test::Sandbox sb;
  std::string big(300'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& body : {std::string(), std::string("x"), big}) {
    std::string f = sb.sub("f");
    ASSERT_TRUE(writeFileAtomic(f, body));
    auto got = readFile(f);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, body);
  }
  auto maps = readFile("/proc/self/maps");
  ASSERT_TRUE(maps);
  EXPECT_NE(maps->find("[stack]"), std::string::npos);
  EXPECT_FALSE(readFile(sb.sub("absent")));
}

TEST(File, AtomicWriteModeAndNoTmpLeft) {
  test::Sandbox sb;
  std::string dir = sb.sub("a/b");
  ASSERT_TRUE(makeDirs(dir));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string f = dir + "/c.json";
  ASSERT_TRUE(writeFileAtomic(f, "one"));
  ASSERT_TRUE(writeFileAtomic(f, "two"));
  EXPECT_EQ(*readFile(f), "two");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(f + ".tmp"));
  // A failed write leaves the old file alone.
  ASSERT_TRUE(makeDirs(f + ".tmp"));  // a directory where the temp file must go
  EXPECT_FALSE(writeFileAtomic(f, "three"));
  EXPECT_EQ(*readFile(f), "two");
}

// Names in dir other than the given ones (temporary files left behind).
std::vector<std::string> strayNames(const std::string& dir, std::initializer_list<std::string> known) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename();
    if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
  }
  return out;
}

TEST(File, CopyKeepsBytesHolesModeAndTimeAndNeverClobbers) {
  test::Sandbox sb;
  // 64 MiB of which two 1 MiB stretches hold data: a hole between them and
  // one at the end.
  std::string src = sb.sub("src.bin"), dst = sb.sub("dst.bin");
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  {
    Fd fd(::open(src.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), a.data(), a.size(), 0), ssize_t(a.size()));
    ASSERT_EQ(::pwrite(fd.get(), b.data(), b.size(), 32 << 20), ssize_t(b.size()));
    ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
  }
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  test::setMTime(src, 1'600'000'000'123'456'789);
  ASSERT_TRUE(copyFile(src, dst));

  struct stat ss, ds;
  ASSERT_EQ(::stat(src.c_str(), &ss), 0);
  ASSERT_EQ(::stat(dst.c_str(), &ds), 0);
  EXPECT_EQ(ds.st_size, 64 << 20);
  EXPECT_EQ(ds.st_mode & 07777, 0640u);
  EXPECT_EQ(ds.st_mtim.tv_sec, ss.st_mtim.tv_sec);
  EXPECT_EQ(ds.st_mtim.tv_nsec, ss.st_mtim.tv_nsec);
  auto got = readFile(dst);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->substr(0, a.size()) == a);
  EXPECT_TRUE(got->substr(32 << 20, b.size()) == b);
  EXPECT_EQ(got->find_first_not_of('\0', a.size()), size_t(32 << 20));
  EXPECT_EQ(got->find_first_not_of('\0', (32 << 20) + b.size()), std::string::npos);
  // Where the file system keeps holes, the copy keeps them too.
  if (ss.st_blocks * 512 < (8 << 20)) {
    EXPECT_LT(ds.st_blocks * 512, 8 << 20) << "the holes were filled";
  }
  EXPECT_EQ(strayNames(sb.path(), {"src.bin", "dst.bin"}), std::vector<std::string>{});

  // An existing name is not replaced unless asked, and nothing is left behind.
  std::string small = sb.write("small", "new bytes");
  std::string taken = sb.write("taken", "someone else's");
  auto st = copyFile(small, taken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Exists) << st.error().message();
  EXPECT_EQ(sb.read("taken"), "someone else's");
  CopyOptions replace;
  replace.replace = true;
  ASSERT_TRUE(copyFile(small, taken, replace));
  EXPECT_EQ(sb.read("taken"), "new bytes");

  // Failures, each with its kind, and never a temporary file left.
  ASSERT_TRUE(makeDirs(sb.sub("dir")));
  struct Case {
    const char* what;
    std::string from, to;
    ErrorKind kind;
  } cases[] = {
      {"missing source", sb.sub("missing"), sb.sub("out1"), ErrorKind::NotFound},
      {"source is a directory", sb.sub("dir"), sb.sub("out2"), ErrorKind::InvalidInput},
      {"no such target directory", small, sb.sub("no/such/out3"), ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = copyFile(c.from, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_FALSE(pathExists(c.to));
  }
  EXPECT_EQ(strayNames(sb.path(), {"src.bin", "dst.bin", "small", "taken", "dir"}), std::vector<std::string>{});
}

TEST(Json, ZeroValuesForMissingOrMistypedKeys) {
  auto j = *parseJson(R"({"s": 5, "name": 7, "n": null})");
  EXPECT_EQ(jget<int64_t>(j, "s"), 5);
  EXPECT_EQ(jget<std::string>(j, "name"), "");
  EXPECT_EQ(jget<std::string>(j, "n"), "");
  EXPECT_EQ(jget<bool>(j, "missing"), false);
  EXPECT_FALSE(parseJson("{bad"));
  // A valid text followed by a NUL byte and garbage is not JSON.
  using namespace std::string_view_literals;
  EXPECT_FALSE(parseJson("{}\0junk"sv));
  EXPECT_FALSE(parseOJson("{\"a\":1}\0"sv));
  EXPECT_TRUE(parseJson(R"({"a":"\u0000"})"));
}

// Integers read only from JSON integers that fit: a float, a string or an
// out-of-range number is zero for jget and an error for jread (converting a
// huge float is undefined behaviour, and a wrapped value a wrong one).
TEST(Json, IntegersOnlyFromIntegersThatFit) {
  auto j = *parseJson(R"({"i": -7, "big": 18446744073709551615, "huge": 1e300, "whole": 3.0,
                          "s": "5", "b": true, "u8": 300, "neg": -1, "max": 9223372036854775807})");
  struct Case {
    const char* key;
    int64_t i64;
    uint32_t u32;
    uint8_t u8;
  } cases[] = {
      {"i", -7, 0, 0},   {"big", 0, 0, 0}, {"huge", 0, 0, 0}, {"whole", 0, 0, 0}, {"s", 0, 0, 0},
      {"b", 0, 0, 0},    {"u8", 300, 300, 0}, {"neg", -1, 0, 0},
      {"max", INT64_MAX, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(jget<int64_t>(j, c.key), c.i64);
    EXPECT_EQ(jget<uint32_t>(j, c.key), c.u32);
    EXPECT_EQ(jget<uint8_t>(j, c.key), c.u8);
  }

  // The strict reader: missing and null keep the value; a wrong type fails.
  auto o = *parseJson(R"({"name": "x", "n": null, "flag": 1, "count": 2.5})");
  std::string name = "kept";
  bool flag = true;
  int64_t count = 9;
  ASSERT_TRUE(jread(o, "missing", name, "test"));
  ASSERT_TRUE(jread(o, "n", name, "test"));
  EXPECT_EQ(name, "kept");
  ASSERT_TRUE(jread(o, "name", name, "test"));
  EXPECT_EQ(name, "x");
  auto bad = jread(o, "flag", flag, "test");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "test: \"flag\" is not a boolean");
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_TRUE(flag);
  EXPECT_FALSE(jread(o, "count", count, "test"));
  EXPECT_EQ(count, 9);
  EXPECT_EQ(parseJson("{bad").error().kind(), ErrorKind::InvalidInput);
}

// Stop from several threads at once (a link closed by the engine's Stop while
// its own accept task closes it too): every caller returns, and only after
// every task of the group has ended. A caller that lost the race for the last
// finished task used to wait for ever.
TEST(TaskGroup, ConcurrentStopsAllReturnAfterEveryTask) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    TaskGroup g;
    std::atomic<int> live{0};
    for (int i = 0; i < 4; ++i) {
      live++;
      ASSERT_TRUE(g.spawn("t", [&live, i] {
        std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
        live--;
      }));
    }
    auto stop = [&] {
      g.stopAndJoin();
      return live.load();
    };
    auto a = std::async(std::launch::async, stop);
    auto b = std::async(std::launch::async, stop);
    ASSERT_EQ(a.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a stop never returned";
    ASSERT_EQ(b.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a stop never returned";
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
    EXPECT_FALSE(g.spawn("late", [] {}));
  }
}

// A task that stops its own group joins the others and is not joined itself.
TEST(TaskGroup, StopFromATaskJoinsTheOthers) {
  TaskGroup g;
  std::atomic<bool> otherEnded{false};
  std::promise<bool> seen;
  ASSERT_TRUE(g.spawn("other", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    otherEnded = true;
  }));
  ASSERT_TRUE(g.spawn("stopper", [&] {
    g.stopAndJoin();
    seen.set_value(otherEnded.load());
  }));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  g.stopAndJoin();
}

}  // namespace
}  // namespace qm
