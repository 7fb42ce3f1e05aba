#include <gtest/gtest.h>

#include <thread>

#include "platform/io/conn.h"
#include "platform/io/tcp.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

// Each case gives a connected pair of Conns.
struct PairMaker {
  const char* name;
  std::function<std::pair<ConnPtr, ConnPtr>()> make;
};

using test::tcpPair;

void PrintTo(const PairMaker& p, std::ostream* os) { *os << p.name; }

class ConnTest : public ::testing::TestWithParam<PairMaker> {};

TEST_P(ConnTest, TransfersAndSignalsEOF) {
  auto [a, b] = GetParam().make();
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
  EXPECT_TRUE(r.error().is(errEOF));
  w.join();
  EXPECT_EQ(got, big);
}

TEST_P(ConnTest, ReadDeadlineWakesBlockedRead) {
  auto [a, b] = GetParam().make();
  char c;
  b->setReadDeadline(Clock::now() + 50ms);
  auto start = Clock::now();
  auto r = b->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));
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
  EXPECT_TRUE(r.error().is(errTimeout));
  // Clearing the deadline makes the Conn usable again.
  b->setReadDeadline(std::nullopt);
  ASSERT_TRUE(a->write("z", 1));
  ASSERT_TRUE(b->read(&c, 1));
  EXPECT_EQ(c, 'z');
}

TEST_P(ConnTest, WriteDeadlineWhenPeerDoesNotRead) {
  auto [a, b] = GetParam().make();
  a->setWriteDeadline(Clock::now() + 100ms);
  std::string chunk(1 << 20, 'q');
  Status s = ok();
  for (int i = 0; i < 64 && s; i++) s = a->write(chunk.data(), chunk.size());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errTimeout));
}

TEST_P(ConnTest, CloseFromAnotherThreadWakesReaderAndWriter) {
  auto [a, b] = GetParam().make();
  std::thread reader([&] {
    char c;
    auto r = b->read(&c, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errClosed));
  });
  std::thread writer([&] {
    std::string chunk(1 << 20, 'q');
    Status s = ok();
    while (s) s = b->write(chunk.data(), chunk.size());
    EXPECT_TRUE(s.error().is(errClosed));
  });
  std::this_thread::sleep_for(50ms);
  b->close();
  reader.join();
  writer.join();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnTest,
                         ::testing::Values(PairMaker{"tcp", tcpPair},
                                           PairMaker{"pipe", [] { return pipePair(64 << 10); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tcp, DialRefusedAndTimeout) {
  auto l = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  uint16_t port = (*l)->port();
  (*l)->close();
  l->reset();
  auto r = dialTCP("127.0.0.1:" + std::to_string(port), 2s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  EXPECT_FALSE(dialTCP("nonsense", 1s));
}

TEST(Tcp, AddressesAndListenerClose) {
  auto l = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto [c, s] = tcpPair();
  EXPECT_EQ(c->remoteAddr(), s->localAddr());
  EXPECT_EQ(c->localAddr(), s->remoteAddr());
  std::thread t([&] { (*l)->close(); });
  auto r = (*l)->accept();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed));
}

}  // namespace
}  // namespace qm
