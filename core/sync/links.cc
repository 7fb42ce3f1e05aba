// The link table and the control channel.
#include <algorithm>

#include "core/folder/folder.h"
#include "core/sync/engine.h"
#include "platform/base/log.h"
#include "platform/base/spawn.h"

namespace qm {

namespace {
// Bounds on what a peer may announce.
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxFolders = 500;
constexpr size_t kMaxReach = 200;
}  // namespace

// Applies the limits on a received state; false if it must be ignored whole.
bool limitPeerState(PeerState& st) {
  // The bounds are inclusive: 500 folders pass, while 501 discard the whole state, and onPeerState
  // then keeps what it had.
  if (st.Name.size() > kMaxNameBytes || st.Folders.size() > kMaxFolders || st.Reach.size() > kMaxReach)
    return false;
  auto& fs = st.Folders;
  // A bad folder entry costs only itself. Of three folders where one has an empty label, the other
  // two stay, in their order.
  fs.erase(std::remove_if(fs.begin(), fs.end(),
                          [](const FolderInfo& f) {
                            return f.ID.empty() || f.ID.size() > 64 || f.Label.empty() ||
                                   f.Label.size() > 200 || f.Rel.size() > 1000;
                          }),
           fs.end());
  return true;
}

// Opens a fresh stream on the link, sends an "open" of kind "ping" and expects the "pong" that
// handleStream writes at the other end. Opening has its own timeout and the exchange gets a second
// one, so a call can take nearly twice the given time.
qm::Status Engine::pingLink(Link& l, Duration timeout) {
  auto ctx = Context::background().withTimeout(timeout);
  auto st = l.Open(ctx);
  ctx.cancel();
  if (!st) return fail(st.error());
  auto s = newSession(std::move(*st), l.Peer());
  s->timings.bye = timeout;
  s->stream().setDeadline(Clock::now() + timeout);
  Msg open;
  open.T = "open";
  open.Kind = "ping";
  qm::Status r = s->write(open);
  if (r) {
    auto m = s->read();
    if (!m)
      r = fail(m.error());
    else if (m->T != "pong")
      r = fail("bad pong");
  }
  s->stream().close();
  return r;
}

// Decides whether a new link takes the peer's place in links_. A link that is not better than the
// current one first has the current one pinged, without mu_ held because that can block for the
// whole timeout. If the ping fails, the old link is closed and removed, which clears the way for
// the new one.
void Engine::addLink(LinkPtr l) {
  std::string peer = l->Peer();
  LinkInfoPtr old = link(peer);
  if (old && !better(*l, *old->link)) {
    if (auto p = pingLink(*old->link, timings.pingTimeout); !p) {
      log::info("old link to {} did not answer; replacing it", deviceName(peer));
      old->link->Close();
      std::lock_guard lk(mu_);
      auto it = links_.find(peer);
      // Another thread may have stored a different link during the ping, so the entry goes only if
      // it is still the one that was pinged.
      if (it != links_.end() && it->second == old) links_.erase(it);
    }
  }
  LinkInfoPtr li;
  LinkInfoPtr replaced;
  std::string name;
  {
    std::unique_lock lk(mu_);
    if (stopped_ || !devices_.count(peer) || cfg_->Removed) {
      lk.unlock();
      l->Close();
      return;
    }
    auto it = links_.find(peer);
    // Looked up again because the table may have changed since the first check. A new link that is
    // still not better is closed here.
    if (it != links_.end() && !better(*l, *it->second->link)) {
      lk.unlock();
      l->Close();
      return;
    }
    if (it != links_.end()) replaced = it->second;
    li = std::make_shared<linkInfo>();
    li->link = l;
    li->up = Clock::now();
    links_[peer] = li;
    auto& ps = peers_[peer];
    if (!ps) ps = std::make_shared<peerState>();
    ps->fails = 0;
    ps->failUntil = TimePoint{};
    ps->lastLink = Clock::now();
    auto path = l->Path();
    if (path.Net == "quic" && !path.Addr.empty()) ps->lastQUIC = path.Addr;
    name = deviceNameLocked(peer);
  }
  // Closed after mu_ is released. The old link's watcher will call linkGone, which finds the
  // successor in the table and leaves it there.
  if (replaced) replaced->link->Close();
  log::info("linked to {} ({})", name, l->Path().String());
  auto self = shared_from_this();
  tasks_.spawn("link-accept", [self, li] { self->acceptStreams(li); });
  tasks_.spawn("link-control", [self, li] { self->runControl(li); });
  // The explicit notify is needed: once li is out of links_, kickAll no longer reaches it, and its
  // control loop would sleep on until the next resend.
  tasks_.spawn("link-watch", [self, li] {
    li->link->Done()->wait();
    li->kick->notify();
    self->linkGone(li);
  });
  kickAll();
  update();
}

LinkInfoPtr Engine::link(const std::string& deviceID) {
  std::lock_guard lk(mu_);
  auto it = links_.find(deviceID);
  return it == links_.end() ? nullptr : it->second;
}

// Removes the link only if the table still holds this very one. The kick, the poke and the update
// follow in either case, after the block, since kickAll takes mu_ itself.
void Engine::linkGone(const LinkInfoPtr& li) {
  {
    std::lock_guard lk(mu_);
    std::string peer = li->link->Peer();
    auto it = links_.find(peer);
    if (it != links_.end() && it->second == li) {
      links_.erase(it);
      auto p = peers_.find(peer);
      if (p != peers_.end()) p->second->linkEnded = Clock::now();
      log::info("link to {} closed ({})", deviceNameLocked(peer), li->link->Path().String());
    }
  }
  kickAll();
  pokeConnector();
  update();
}

void Engine::kickAll() {
  std::lock_guard lk(mu_);
  kickAllLocked();
}

// The caller must hold mu_, as this walks links_.
void Engine::kickAllLocked() {
  for (auto& [_, li] : links_) li->kick->notify();
}

PeerState Engine::myState() {
  // What the folders say is read without the engine lock: a handshake's
  // trust() and the other links never wait for a folder.
  PeerState st;
  std::vector<std::pair<std::string, std::shared_ptr<FolderState>>> fs;
  {
    std::lock_guard lk(mu_);
    st.Name = cfg_->Name;
    for (auto& [id, f] : folders_) fs.emplace_back(id, f);
    for (auto& [peer, li] : links_)
      if (li->link->Path().Kind != "relay") st.Reach.push_back(peer);
  }
  for (auto& [id, f] : fs) {
    FolderInfo fi;
    fi.ID = id;
    fi.Label = f->folder().Label;
    fi.Rel = f->folder().Rel;
    // The generation and its byte count from one published summary, so
    // they always belong together.
    auto sum = f->summary();
    fi.Gen = sum.gen;
    fi.Bytes = sum.liveBytes;
    st.Folders.push_back(std::move(fi));
  }
  // Sorted so that the same set of peers gives the same text: runControl compares encoded states,
  // and onPeerState compares Reach in order.
  std::sort(st.Reach.begin(), st.Reach.end());
  st.Relay = true;
  return st;
}

// Sends our state over a "ctl" stream that this side opens; the peer's handleStream reads it. A
// failed open or write closes the whole link, which fires Done and leads the watcher to linkGone.
void Engine::runControl(LinkInfoPtr li) {
  auto& l = *li->link;
  auto ctx = Context::background().withTimeout(timings.streamOpen);
  auto stream = l.Open(ctx);
  ctx.cancel();
  if (!stream) {
    l.Close();
    return;
  }
  auto s = newSession(std::move(*stream), l.Peer());
  s->timings = timings.session;
  Msg open;
  open.T = "open";
  open.Kind = "ctl";
  s->stream().setWriteDeadline(Clock::now() + timings.controlWrite);
  if (!s->write(open)) {
    l.Close();
    return;
  }
  // The link watcher kicks once more when the link ends, waking the wait below.
  auto done = l.Done();
  std::string last;
  bool haveLast = false;
  auto nextResend = Clock::now() + timings.controlResend;
  while (!done->fired()) {
    PeerState mine = myState();
    std::string enc = encodePeerState(mine);
    if (!haveLast || enc != last) {
      Msg m;
      m.T = "state";
      m.State = std::move(mine);
      s->stream().setWriteDeadline(Clock::now() + timings.controlWrite);
      if (!s->write(m)) {
        l.Close();
        break;
      }
      last = enc;
      haveLast = true;
    }
    auto now = Clock::now();
    // Clearing haveLast makes the next pass send even an unchanged state. The reader drops a
    // stream that is silent for controlReadIdle, so controlResend has to stay below the value the
    // peer uses.
    if (now >= nextResend) {
      haveLast = false;
      nextResend = now + timings.controlResend;
      continue;
    }
    // A kick is followed by a short pause, so a burst of changes goes out as one state. Without a
    // kick the wait ends at nextResend.
    if (li->kick->waitFor(nextResend - now)) {
      if (done->fired()) break;
      std::this_thread::sleep_for(timings.controlKickGather);
    }
  }
  s->stream().close();
}

// Gives each incoming stream its own task, so a long sync does not hold up the next accept. A
// failed accept closes the link.
void Engine::acceptStreams(LinkInfoPtr li) {
  auto self = shared_from_this();
  for (;;) {
    auto st = li->link->Accept(Context::background());
    if (!st) {
      li->link->Close();
      return;
    }
    auto stream = std::make_shared<ConnPtr>(std::move(*st));
    tasks_.spawn("stream", [self, li, stream] { self->handleStream(li, std::move(*stream)); });
  }
}

// The first message must be an "open" that arrives within firstMessage; its Kind then picks the
// handler.
void Engine::handleStream(LinkInfoPtr li, ConnPtr stream) {
  std::string peer = li->link->Peer();
  auto s = newSession(std::move(stream), peer);
  s->timings = timings.session;
  s->stream().setReadDeadline(Clock::now() + timings.firstMessage);
  auto first = s->read();
  if (!first || first->T != "open") {
    s->stream().close();
    return;
  }
  // Lifted so that the sync and relay handlers do not inherit the short limit meant for the first
  // message.
  s->stream().setReadDeadline(std::nullopt);
  const std::string& kind = first->Kind;
  if (kind == "ctl") {
    for (;;) {
      s->stream().setReadDeadline(Clock::now() + timings.controlReadIdle);
      auto m = s->read();
      if (!m) break;
      if (m->T == "state" && m->State) onPeerState(peer, std::move(*m->State));
    }
    controlStreamsDropped++;
    s->stream().close();
  } else if (kind == "ping") {
    Msg pong;
    pong.T = "pong";
    s->stream().setWriteDeadline(Clock::now() + timings.pongWrite);
    // A pong that does not go out is the pinger's answer: it replaces the link.
    if (auto w = s->write(pong); !w) log::debug("pong to {} not sent: {}", peer, w.error().message());
    s->stream().close();
  } else if (kind == "sync") {
    serveSync(*this, *s);
    s->stream().close();
  } else if ((kind == "relay" || kind == "relayed") && onRelayStream) {
    // The session is handed over here, so closing it is up to the callback.
    onRelayStream(li, std::move(s), *first);
  } else {
    s->stream().close();
  }
}

// Stores the state whenever it passes the limits, but saves, updates and pokes only if the name,
// the reach or a folder's ID, label or Rel differs. A new Gen or Bytes alone just leads to
// evalPeer. A peer's first state counts as changed.
void Engine::onPeerState(const std::string& peer, PeerState st) {
  if (!limitPeerState(st)) return;
  bool changed = true;
  {
    std::lock_guard lk(mu_);
    auto& ps = peers_[peer];
    if (!ps) ps = std::make_shared<peerState>();
    if (ps->state) {
      const PeerState& prev = *ps->state;
      auto joined = [](const std::vector<std::string>& v) {
        std::string out;
        for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
        return out;
      };
      bool same = prev.Folders.size() == st.Folders.size() && prev.Name == st.Name &&
                  joined(prev.Reach) == joined(st.Reach);
      if (same) {
        // Folders are matched by ID, so A, B against B, A is no change.
        for (auto& f : st.Folders) {
          auto it = std::find_if(prev.Folders.begin(), prev.Folders.end(),
                                 [&](const FolderInfo& p) { return p.ID == f.ID; });
          if (it == prev.Folders.end() || it->Label != f.Label || it->Rel != f.Rel) {
            same = false;
            break;
          }
        }
      }
      changed = !same;
    }
    ps->state = std::move(st);
  }
  if (changed) {
    scheduleSave();
    update();
    pokeConnector();
  }
  evalPeer(peer);
}

}  // namespace qm
