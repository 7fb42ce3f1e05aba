// The Conn contract over yamux streams: one stream each side of a session
// over TCP or an in-memory pipe.
#include <gtest/gtest.h>

#include "platform/mux/session.h"
#include "tests/platform/io/conn_contract.h"
#include "tests/support/fixtures.h"

namespace qm::mux {
namespace {

using test::ConnCase;
using test::ConnContract;
using test::ConnPair;

// The client opens, the server accepts.
ConnPair streamPair(std::pair<ConnPtr, ConnPtr> raw) {
  if (!raw.first || !raw.second) return {};
  Config cfg;
  cfg.enableKeepAlive = false;
  Conn* connA = raw.first.get();
  auto sessions = std::make_shared<std::pair<SessionPtr, SessionPtr>>(
      Session::client(std::move(raw.first), cfg), Session::server(std::move(raw.second), cfg));
  auto a = sessions->first->open();
  EXPECT_TRUE(a) << a.error().message();
  auto b = sessions->second->accept(Context::background().withTimeout(5s));
  EXPECT_TRUE(b) << b.error().message();
  if (!a || !b) return {};
  return {sessions, std::move(*a), std::move(*b), [connA] { connA->close(); }};
}

// A broken connection ends the session: its streams fail with the
// session's error, never a clean EOF.
ConnCase streamCase(const char* name, std::function<std::pair<ConnPtr, ConnPtr>()> transport) {
  ConnCase c{name, [transport] { return streamPair(transport()); }};
  c.brokenIs = &errSessionShutdown;
  c.brokenText = "session shutdown";
  c.brokenWriteIs = &errSessionShutdown;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Mux, ConnContract,
                         ::testing::Values(streamCase("tcp", test::tcpPair),
                                           streamCase("pipe", [] { return pipePair(64 << 10); })),
                         test::connCaseName);

}  // namespace
}  // namespace qm::mux
