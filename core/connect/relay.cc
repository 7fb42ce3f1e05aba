/*
 * Carries a byte stream between two devices through a third party. dialRoom opens a WebSocket at
 * the address relayURL builds and returns it as a bufConn once the room is ready; relayHandshake
 * runs secureMux over a stream to make a link, and splice joins two streams. While dialRoom and
 * relayHandshake wait on an open stream, a closeOnDone closes it if the caller's Context ends,
 * which wakes them.
 */
#include "core/connect/relay.h"

#include <cstring>
#include <mutex>

#include "platform/base/spawn.h"
#include "platform/http/http.h"
#include "platform/http/ws.h"

namespace qm {

const Error& errRelayNotPaired = Error::fixed("the relay didn't pair the devices", ErrorKind::InvalidInput);

namespace {

// The room token admits anyone who holds it: no error text may carry it,
// whatever the layers below put into their messages.
Error withoutSecret(const Error& e, const std::string& secret) {
  // An empty secret would match at position 0 forever in the loop below.
  if (secret.empty()) return e;
  std::string msg = e.message();
  bool changed = false;
  // The token goes into the URL form-encoded, so an error that quotes the URL may hold that
  // spelling instead of the plain one.
  for (const std::string& s : {secret, http::formEncode(secret)}) {
    for (size_t at; (at = msg.find(s)) != std::string::npos;) {
      msg.replace(at, s.size(), "[token]");
      changed = true;
    }
  }
  return changed ? Error(std::move(msg), e.kind()) : e;
}

}  // namespace

// Shared by the object and its callback, so a callback that runs late still has a valid mutex and
// finds c empty.
struct closeOnDone::Cut {
  std::mutex mu;
  std::shared_ptr<Conn> c;
};

closeOnDone::closeOnDone(const Context& ctx, std::shared_ptr<Conn> c) : ctx_(ctx), cut_(std::make_shared<Cut>()) {
  // Set before onDone registers the callback, which may need it at once.
  cut_->c = std::move(c);
  token_ = ctx_.onDone([cut = cut_] {
    std::lock_guard lk(cut->mu);
    if (cut->c) cut->c->close();
  });
}

closeOnDone::~closeOnDone() {
  ctx_.removeOnDone(token_);
  std::lock_guard lk(cut_->mu);
  cut_->c.reset();
}

Result<size_t> bufConn::read(void* buf, size_t n) {
  // Never mixes buffered and stream bytes in one call: with 10 bytes buffered and n = 4, reads
  // return 4, 4 and 2, and only the next one can block on the stream.
  if (off_ < pre_.size() && n > 0) {
    size_t k = std::min(n, pre_.size() - off_);
    std::memcpy(buf, pre_.data() + off_, k);
    off_ += k;
    if (off_ == pre_.size()) {
      pre_.clear();
      pre_.shrink_to_fit();
      off_ = 0;
    }
    return k;
  }
  return s_->read(buf, n);
}

void splice(Conn& a, Conn& b) {
  std::once_flag closed;
  auto copy = [&](Conn& from, Conn& to) {
    std::unique_ptr<char[]> buf(new char[kSpliceBuf]);
    for (;;) {
      auto n = from.read(buf.get(), kSpliceBuf);
      if (!n || !to.write(buf.get(), *n)) break;
    }
    // Closing both wakes the other direction's blocked read or write.
    std::call_once(closed, [&] {
      a.close();
      b.close();
    });
  };
  std::thread back = spawn("relay-splice", [&] { copy(b, a); });
  copy(a, b);
  // The thread uses this frame's locals by reference, so it must end before they go.
  back.join();
}

std::string relayURL(std::string_view base, std::string_view room, std::string_view token) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string scheme = "ws";
  std::string_view rest = base;
  if (auto p = base.find("://"); p != std::string_view::npos) {
    std::string_view s = base.substr(0, p);
    scheme = s == "http" ? "ws" : s == "https" ? "wss" : std::string(s);
    rest = base.substr(p + 3);
  }
  // The path is always the relay's own, whatever the base carries.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return scheme + "://" + std::string(rest) + "/v1/relay?room=" + http::formEncode(room) +
         "&t=" + http::formEncode(token);
}

Result<ConnPtr> dialRoom(const Context& ctx, std::string_view base, const std::string& room,
                         const std::string& token, Duration limit) {
  if (base.empty()) return fail("no mesh service address", ErrorKind::InvalidInput);
  auto dctx = ctx.withTimeout(limit);
  http::WsOptions o;
  o.dialLimit = limit;
  o.maxMessage = kRoomMessageLimit;
  auto dialed = http::WebSocket::dial(dctx, relayURL(base, room, token), o);
  if (!dialed) return fail(withoutSecret(dialed.error(), token));
  std::shared_ptr<http::WebSocket> ws(std::move(*dialed));
  closeOnDone cut(ctx, ws);
  // Dial and "ready" share one deadline: a dial of 15s out of 20s leaves 5s here.
  ws->setReadDeadline(dctx.deadline());
  auto first = ws->readMessage();
  if (!first || first->type != http::MsgType::Text || first->data != "ready") {
    ws->closeWith(http::kClosePolicy);
    if (first) return fail(errRelayNotPaired);
    // A cancelled ctx shows up as a failed read; report its own error instead.
    if (auto e = ctx.err(); !e) return fail(e.error());
    return fail(withoutSecret(first.error(), token));
  }
  // Otherwise the handshake's deadline would later cut off the relayed stream.
  ws->setReadDeadline(std::nullopt);
  return std::make_unique<bufConn>(std::move(ws));
}

Result<std::shared_ptr<muxLink>> relayHandshake(const Identity& id, const TrustFunc& trust,
                                                std::shared_ptr<Conn> stream, std::string buffered,
                                                bool initiator, const std::string& expect,
                                                const std::string& via, const Context& ctx, Duration limit) {
  // Copies the pointer, since the next line moves it away.
  auto conn = std::make_unique<bufConn>(stream, std::move(buffered));
  closeOnDone cut(ctx, std::move(stream));
  auto l = secureMux(id, trust, std::move(conn), initiator, expect, "relay", via, "", "relay", limit);
  if (!l && ctx.done()) return fail(ctx.err().error());
  return l;
}

}  // namespace qm
