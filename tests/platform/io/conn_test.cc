/*
 * Runs the shared Conn contract over TCP and pipe pairs, then checks what only TCP has: how a dial
 * fails, that the two ends mirror each other's addresses, and that closing a listener ends accept.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/io/conn.h"
#include "platform/io/tcp.h"
#include "tests/platform/io/conn_contract.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using test::ConnCase;
using test::ConnContract;
using test::ConnPair;

// Neither end needs an owner or a cut: destroying a is what breaks the transport in the
// broken-transport test.
ConnPair rawPair(std::pair<ConnPtr, ConnPtr> c) { return {nullptr, std::move(c.first), std::move(c.second), {}}; }

INSTANTIATE_TEST_SUITE_P(Kinds, ConnContract,
                         ::testing::Values(ConnCase{"tcp", [] { return rawPair(test::tcpPair()); }},
                                           ConnCase{"pipe", [] { return rawPair(pipePair(64 << 10)); }}),
                         test::connCaseName);

TEST(Tcp, DialRefusedAndTimeout) {
  auto l = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  uint16_t port = (*l)->port();
  (*l)->close();
  // Frees the listener before the dial, so nothing accepts on the port it had.
  l->reset();
  auto r = dialTCP("127.0.0.1:" + std::to_string(port), 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Conn) << r.error().message();
  auto bad = dialTCP("nonsense", 1s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput) << bad.error().message();
}

TEST(Tcp, AddressesAndListenerClose) {
  auto l = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto [c, s] = test::tcpPair();
  EXPECT_EQ(c->remoteAddr(), s->localAddr());
  EXPECT_EQ(c->localAddr(), s->remoteAddr());
  // The close may land before accept or while it blocks; both must give errClosed.
  std::thread t([&] { (*l)->close(); });
  auto r = (*l)->accept();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClosed));
}

}  // namespace
}  // namespace qm
