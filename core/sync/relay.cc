/*
 * Sets up a relayed link from each of its three sides. dialViaRelay sends the request over an
 * existing link and waits for the answer; serveRelay opens a second stream to the target, answers,
 * and splices the two; acceptRelayed takes the far end. All three drop the message framing through
 * takeStream, which yields the bare connection plus the bytes already read ahead. The two ends
 * then pass both to relayHandshake and hand the resulting link to the engine. installRelays routes
 * incoming streams by the kind in their open message.
 */
#include "core/sync/relay.h"

#include <algorithm>

#include "core/connect/relay.h"
#include "platform/base/log.h"

namespace qm {

namespace {

bool relayed(const Link& l) { return l.Path().Kind == "relay"; }

}  // namespace

// The other side may send raw bytes right behind its last message, so the reader can already hold
// the start of what follows. A caller must use buffered before reading the returned connection, or
// that start is lost.
std::shared_ptr<Conn> takeStream(std::unique_ptr<session> s, std::string& buffered) {
  buffered.assign(s->r.buffered(), '\0');
  size_t got = 0;
  // Only buffered bytes are taken: these reads never touch the stream.
  while (got < buffered.size()) {
    auto n = s->r.read(buffered.data() + got, buffered.size() - got);
    if (!n) break;
    got += *n;
  }
  buffered.resize(got);
  return std::shared_ptr<Conn>(std::move(s->conn));
}

std::vector<LinkPtr> relayCandidates(Engine& e, const std::string& target) {
  std::vector<LinkPtr> out;
  for (auto& [peer, l] : e.links()) {
    if (peer == target || relayed(*l)) continue;
    auto pv = e.peerView(peer);
    // A peer that has not announced any state yet counts as one that does not relay.
    if (!pv || !pv->state || !pv->state->Relay) continue;
    const auto& reach = pv->state->Reach;
    if (std::find(reach.begin(), reach.end(), target) != reach.end()) out.push_back(l);
  }
  return out;
}

Status dialViaRelay(Engine& e, const LinkPtr& via, const std::string& target, const Context& ctx) {
  auto octx = ctx.withTimeout(kRelayOpen);
  auto st = via->Open(octx);
  octx.cancel();
  if (!st) return fail(st.error());
  auto s = newSession(std::move(*st), via->Peer());
  std::string buffered;
  {
    // An aliasing pointer without an owner: cut can refer to the connection while s keeps it. The
    // block ends cut before s is moved away below.
    std::shared_ptr<Conn> unowned(std::shared_ptr<Conn>{}, s->conn.get());
    closeOnDone cut(ctx, unowned);
    s->stream().setDeadline(Clock::now() + kRelayAnswer);
    Msg open;
    open.T = "open";
    open.Kind = "relay";
    open.To = target;
    auto w = s->write(open);
    // A failed write becomes a failed result, so both failures take the one error path below.
    Result<Msg> m = w ? s->read() : Result<Msg>(fail(w.error()));
    if (!m || m->T != "ok") {
      s->stream().close();
      // The context's error goes first, or a cancelled dial would be reported as a plain stream
      // error.
      if (auto c = ctx.err(); !c) return fail(c.error());
      if (!m) return fail(m.error());
      return fail(m->Err.empty() ? fmt::format("unexpected answer \"{}\"", m->T) : m->Err);
    }
    // The limit was for the answer only; left in place it would strike during the handshake or on
    // the finished link.
    s->stream().setDeadline(std::nullopt);
  }
  auto stream = takeStream(std::move(s), buffered);
  auto l = relayHandshake(e.identity(), e.trustFunc(), std::move(stream), std::move(buffered), true, target,
                          via->Peer(), ctx);
  if (!l) return fail(l.error());
  e.addLink(std::move(*l));
  return ok();
}

void serveRelay(Engine& e, const LinkInfoPtr& li, std::unique_ptr<session> s, const std::string& target) {
  // The requester's ID is taken from the link it came in on, not from its message.
  const std::string from = li->link->Peer();
  auto refuse = [&](std::string_view why) {
    Msg m;
    m.T = "err";
    m.Err = std::string(why);
    s->stream().setWriteDeadline(Clock::now() + kRelayRefusalWrite);
    if (auto w = s->write(m); !w) log::debug("relay refusal to {} not sent: {}", from, w.error().message());
    s->stream().close();
  };
  if (target == e.ID() || target == from || !e.knowsDevice(target)) return refuse(kRelayCannot);
  // Relays never chain: not for a request that came relayed, not onto a relayed link.
  if (relayed(*li->link)) return refuse(kRelayUnreachable);
  auto to = e.link(target);
  if (!to || relayed(*to->link)) return refuse(kRelayUnreachable);
  auto octx = Context::background().withTimeout(kRelayOpen);
  auto opened = to->link->Open(octx);
  octx.cancel();
  if (!opened) return refuse(kRelayUnreachable);
  auto t = newSession(std::move(*opened), target);
  Msg fwd;
  fwd.T = "open";
  fwd.Kind = "relayed";
  fwd.From = from;
  t->stream().setWriteDeadline(Clock::now() + kRelayWrite);
  // The "ok" below waits for this write: after it the requester starts its handshake, and those
  // bytes need a stream to go to.
  if (!t->write(fwd)) {
    t->stream().close();
    return refuse(kRelayUnreachable);
  }
  t->stream().setWriteDeadline(std::nullopt);
  Msg okm;
  okm.T = "ok";
  s->stream().setWriteDeadline(Clock::now() + kRelayWrite);
  if (!s->write(okm)) {
    t->stream().close();
    s->stream().close();
    return;
  }
  s->stream().setDeadline(std::nullopt);
  log::info("relaying between {} and {}", e.deviceName(from), e.deviceName(target));
  // Bytes that either side sent early are put in front of its stream again, so the splice forwards
  // them too.
  std::string ba, bb;
  auto sa = takeStream(std::move(s), ba);
  auto sb = takeStream(std::move(t), bb);
  bufConn a(std::move(sa), std::move(ba)), b(std::move(sb), std::move(bb));
  splice(a, b);
}

void acceptRelayed(Engine& e, const LinkInfoPtr& li, std::unique_ptr<session> s, const std::string& from) {
  if (relayed(*li->link)) {
    // Closed without an "err": the relaying device reads no answer here but splices at once, so
    // the text would reach the requester as handshake bytes.
    s->stream().close();
    return;
  }
  const std::string via = li->link->Peer();
  s->stream().setDeadline(std::nullopt);
  std::string buffered;
  auto stream = takeStream(std::move(s), buffered);
  // The relaying device's link ending closes the stream, which ends the handshake.
  auto l = relayHandshake(e.identity(), e.trustFunc(), std::move(stream), std::move(buffered), false, from, via,
                          Context::background());
  if (!l) {
    log::info("relayed connection from {} via {}: {}", e.deviceName(from), e.deviceName(via),
              l.error().message());
    return;
  }
  e.addLink(std::move(*l));
}

void installRelays(Engine& e) {
  // The handler belongs to e and runs on e's stream tasks: e outlives every call.
  Engine* ep = &e;
  e.onRelayStream = [ep](LinkInfoPtr li, std::unique_ptr<session> s, const Msg& open) {
    if (open.Kind == "relay")
      serveRelay(*ep, li, std::move(s), open.To);
    else if (open.Kind == "relayed")
      acceptRelayed(*ep, li, std::move(s), open.From);
    else
      s->stream().close();
  };
}

}  // namespace qm
