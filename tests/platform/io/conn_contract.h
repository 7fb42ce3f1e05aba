// The behaviour every Conn shares, as value-parameterised tests.
//
// A module's test file includes this once and instantiates the suite with the
// pairs it makes:
//   INSTANTIATE_TEST_SUITE_P(Tls, ConnContract, ::testing::Values(ConnCase{...}),
//                            test::connCaseName);
// Where a kind of Conn legitimately differs, its ConnCase says how; the
// assertions themselves are the same for all.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/io/conn.h"

namespace qm::test {

// A connected pair. `keep` owns what the two Conns need to live (sessions,
// ...) and goes after them.
struct ConnPair {
  std::shared_ptr<void> keep;
  ConnPtr a, b;
  // Cuts the transport under a without a word to b: no close_notify, no FIN
  // of a stream. Empty when a is its own transport.
  std::function<void()> cut;
};

struct ConnCase {
  const char* name;
  std::function<ConnPair()> make;
  // What b's read fails with once a's transport broke: the error it wraps
  // and a piece of its message.
  const Error* brokenIs = &errEOF;
  const char* brokenText = "EOF";
  // What b's writes fail with then; null: any error but a time-out.
  const Error* brokenWriteIs = nullptr;
};

inline void PrintTo(const ConnCase& c, std::ostream* os) { *os << c.name; }

inline std::string connCaseName(const ::testing::TestParamInfo<ConnCase>& info) {
  return info.param.name;
}

class ConnContract : public ::testing::TestWithParam<ConnCase> {
protected:
  ConnPair make() {
    auto p = GetParam().make();
    EXPECT_TRUE(p.a && p.b);
    return p;
  }
};

TEST_P(ConnContract, TransfersAndSignalsEOF) {
  auto p = make();
  ASSERT_TRUE(p.a && p.b);
  auto &a = p.a, &b = p.b;
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  std::thread w([&] {
    ASSERT_TRUE(a->write(big.data(), big.size()));
    ASSERT_TRUE(a->closeWrite());
  });
  std::string got(big.size(), 0);
  ASSERT_TRUE(readFull(*b, got.data(), got.size()));
  char c;
  auto r = b->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errEOF)) << r.error().message();
  w.join();
  EXPECT_EQ(got, big);
  EXPECT_FALSE(a->write("x", 1));

  // The other direction outlives the half-close (TLS too: close_notify ends
  // only its sender's direction).
  ASSERT_TRUE(b->write("back", 4));
  ASSERT_TRUE(b->closeWrite());
  char back[4];
  ASSERT_TRUE(readFull(*a, back, 4));
  EXPECT_EQ(std::string(back, 4), "back");
  r = a->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errEOF)) << r.error().message();
}

// One reader and one writer at each end at once.
TEST_P(ConnContract, FullDuplexKeepsBytesInOrder) {
  auto p = make();
  ASSERT_TRUE(p.a && p.b);
  std::string data(2 << 20, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131) ^ (i >> 11));
  std::string atA(data.size(), 0), atB(data.size(), 0);
  auto send = [&](Conn& c) {
    return std::thread([&] {
      for (size_t off = 0; off < data.size(); off += 100003)
        ASSERT_TRUE(c.write(data.data() + off, std::min<size_t>(100003, data.size() - off)));
    });
  };
  auto recv = [&](Conn& c, std::string& into) {
    return std::thread([&] { ASSERT_TRUE(readFull(c, into.data(), into.size())); });
  };
  std::thread ts[] = {send(*p.a), send(*p.b), recv(*p.a, atA), recv(*p.b, atB)};
  for (auto& t : ts) t.join();
  EXPECT_TRUE(atA == data);
  EXPECT_TRUE(atB == data);
}

TEST_P(ConnContract, ReadDeadlineWakesBlockedRead) {
  auto p = make();
  ASSERT_TRUE(p.a && p.b);
  auto &a = p.a, &b = p.b;
  char c;
  b->setReadDeadline(Clock::now() + 50ms);
  auto start = Clock::now();
  auto r = b->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().message();
  EXPECT_GE(Clock::now() - start, 40ms);
  // Moving the deadline from another thread applies to a blocked read.
  b->setReadDeadline(std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    b->setReadDeadline(Clock::now());
  });
  r = b->read(&c, 1);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().message();
  // Clearing the deadline makes the Conn usable again.
  b->setReadDeadline(std::nullopt);
  ASSERT_TRUE(a->write("z", 1));
  ASSERT_TRUE(b->read(&c, 1));
  EXPECT_EQ(c, 'z');
  // A past deadline fails reads even with data waiting (here, in the Conn's
  // own buffers: one TLS record, one frame), and loses none of it.
  ASSERT_TRUE(a->write("xy", 2));
  ASSERT_TRUE(b->read(&c, 1));
  EXPECT_EQ(c, 'x');
  b->setReadDeadline(Clock::now());
  r = b->read(&c, 1);
  ASSERT_FALSE(r) << "got data past the deadline";
  EXPECT_TRUE(r.error().is(errTimeout)) << r.error().message();
  b->setReadDeadline(std::nullopt);
  ASSERT_TRUE(b->read(&c, 1));
  EXPECT_EQ(c, 'y');
}

TEST_P(ConnContract, WriteDeadlineWhenPeerDoesNotRead) {
  // Set before the writes, or moved from another thread while one is blocked.
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "deadline moved during the write" : "deadline set before");
    auto p = make();
    ASSERT_TRUE(p.a && p.b);
    std::thread t;
    if (moved) {
      t = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        p.a->setWriteDeadline(Clock::now());
      });
    } else {
      p.a->setWriteDeadline(Clock::now() + 100ms);
    }
    std::string chunk(1 << 20, 'q');
    Status s = ok();
    for (int i = 0; i < 64 && s; i++) s = p.a->write(chunk.data(), chunk.size());
    if (t.joinable()) t.join();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errTimeout)) << s.error().message();
  }
}

TEST_P(ConnContract, CloseFromAnotherThreadWakesReaderAndWriter) {
  auto p = make();
  ASSERT_TRUE(p.a && p.b);
  auto& b = p.b;
  std::thread reader([&] {
    char c;
    auto r = b->read(&c, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errClosed)) << r.error().message();
  });
  std::thread writer([&] {
    std::string chunk(1 << 20, 'q');
    Status s = ok();
    while (s) s = b->write(chunk.data(), chunk.size());
    EXPECT_TRUE(s.error().is(errClosed)) << s.error().message();
  });
  std::this_thread::sleep_for(50ms);
  b->close();
  reader.join();
  writer.join();
  // And every later call fails the same way.
  char c;
  auto r = b->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed)) << r.error().message();
  auto s = b->write("x", 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errClosed)) << s.error().message();
}

TEST_P(ConnContract, PeerCloseDeliversDataThenEOF) {
  auto p = make();
  ASSERT_TRUE(p.a && p.b);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(p.a->write("bye", 3));
    p.a->close();
  });
  char buf[3];
  auto got = readFull(*p.b, buf, 3);
  t.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, 3), "bye");
  for (int i = 0; i < 2; i++) {  // the end stays the end
    auto r = p.b->read(buf, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errEOF)) << r.error().message();
  }
}

TEST_P(ConnContract, BrokenTransportFailsReadsAndWrites) {
  const auto& param = GetParam();
  auto p = make();
  ASSERT_TRUE(p.a && p.b);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    if (p.cut) p.cut();
    p.a.reset();
  });
  char c;
  auto r = p.b->read(&c, 1);
  t.join();
  for (int i = 0; i < 2; i++) {  // and it stays broken
    SCOPED_TRACE(i == 0 ? "the blocked read" : "a later read");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*param.brokenIs)) << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::Conn) << r.error().message();
    EXPECT_NE(r.error().message().find(param.brokenText), std::string::npos) << r.error().message();
    r = p.b->read(&c, 1);
  }
  // Writes fail too, without waiting for a deadline (a TCP peer's reset may
  // take a write or two to come back).
  p.b->setWriteDeadline(Clock::now() + 5s);
  std::string chunk(64 << 10, 'w');
  Status s = ok();
  for (int i = 0; i < 64 && s; i++) s = p.b->write(chunk.data(), chunk.size());
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(errTimeout)) << s.error().message();
  EXPECT_EQ(s.error().kind(), ErrorKind::Conn) << s.error().message();
  if (param.brokenWriteIs) {
    EXPECT_TRUE(s.error().is(*param.brokenWriteIs)) << s.error().message();
  }
}

}  // namespace qm::test
