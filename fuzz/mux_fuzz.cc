// Fuzz target for the yamux session: the input is what the remote end of the
// connection sends.
//
// The first byte picks our side (client or server), whether we open a stream
// of our own, how we answer the streams we accept and how big our reads are;
// the rest is what arrives through an in-memory pipe, which is then closed. Whatever the bytes, the session must end once its connection has,
// every call on it and its streams must return, and a stream's reader must
// never get more bytes than the input carried.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "platform/io/conn.h"
#include "platform/mux/session.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "mux_fuzz: %s\n", what);
  std::abort();
}

mux::Config fuzzConfig() {
  mux::Config c;
  c.acceptBacklog = 8;
  c.enableKeepAlive = false;
  c.connectionWriteTimeout = std::chrono::seconds(2);
  c.streamOpenTimeout = std::chrono::seconds(2);
  c.streamCloseTimeout = std::chrono::seconds(2);
  c.maxFramePayload = 4096;
  return c;
}

// Reads s until it fails; returns the bytes read.
size_t drain(Conn& s, size_t chunk) {
  std::vector<char> buf(chunk);
  size_t total = 0;
  s.setReadDeadline(Clock::now() + std::chrono::seconds(5));
  for (;;) {
    auto k = s.read(buf.data(), buf.size());
    if (!k) {
      if (k.error().is(errTimeout)) broken("a stream read outlived its session");
      return total;
    }
    if (*k == 0 || *k > buf.size()) broken("a stream read returned a bad count");
    total += *k;
  }
}

void run(uint8_t mode, std::string_view peer) {
  static const size_t chunks[] = {1, 5, 4096, 1 << 18};
  size_t chunk = chunks[(mode >> 3) & 3];
  // The peer's bytes are all in the pipe, then its end, before the session
  // starts (a thread to feed them costs more than the session itself). What
  // the session sends stays in the pipe: the input bounds it well below the
  // capacity.
  auto [ours, theirs] = pipePair(8 << 20);
  if (!theirs->write(peer.data(), peer.size()) || !theirs->closeWrite()) broken("cannot fill the pipe");
  auto sess = mode & 1 ? mux::Session::client(std::move(ours), fuzzConfig())
                       : mux::Session::server(std::move(ours), fuzzConfig());

  size_t received = 0;
  if (mode & 2) {
    if (auto s = sess->open()) {
      (void)(*s)->write("ping", 4);
      (void)(*s)->closeWrite();
      received += drain(**s, chunk);
    }
  }
  auto ctx = Context::background().withTimeout(std::chrono::seconds(5));
  for (int n = 0; n < 64; n++) {
    auto s = sess->accept(ctx);
    if (!s) {
      if (!sess->isClosed() && ctx.done()) broken("accept waited past the end of the connection");
      break;
    }
    switch ((mode >> 5) & 3) {
      case 0: (void)(*s)->write("hello", 5); break;
      case 1: (void)(*s)->closeWrite(); break;
      case 2: static_cast<mux::Stream&>(**s).reset(); break;
      case 3: {
        // More than the window: waits for the peer's updates, or fails when
        // the session ends.
        static const std::string big(mux::kInitialStreamWindow + 4096, 'b');
        (*s)->setWriteDeadline(Clock::now() + std::chrono::seconds(5));
        auto w = (*s)->write(big.data(), big.size());
        if (!w && w.error().is(errTimeout)) broken("a stream write outlived its session");
        break;
      }
    }
    received += drain(**s, chunk);
    (*s)->close();
    mode = static_cast<uint8_t>(mode * 5 + 1);
  }
  if (received > peer.size()) broken("streams read more bytes than the peer sent");
  if (!sess->done()->waitFor(std::chrono::seconds(5))) broken("the session outlived its connection");
  if (!sess->closeError()) broken("an ended session has no reason");
  sess->close();
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::quietLogs();
  if (size == 0) return 0;
  qm::run(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
