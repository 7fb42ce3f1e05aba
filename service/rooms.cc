#include "service/rooms.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include "platform/crypto/crypto.h"
#include "service/roomwire.h"

namespace qm::svc {
namespace {

std::string hashOf(const std::string& s) { return crypto::hexEncode(crypto::bytesView(crypto::sha256(s))); }
std::string randomToken(size_t n) { return crypto::base64Encode(crypto::randomBytes(n), crypto::Base64::RawUrl); }

// Bytes read from a side at once: several messages per system call when
// they are small, a good part of one when they are big.
constexpr size_t kReadBytes = 256 << 10;
// Before the room is paired a side has nothing to send.
constexpr size_t kIdleReadBytes = 4 << 10;
// How long a side has to answer our close before its socket is shut.
constexpr auto kCloseWait = std::chrono::seconds(5);
constexpr auto kIdleCheck = std::chrono::seconds(15);

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One side of a room. Everything here is used on the room's strand only.
struct RoomSide {
  RoomSide(std::unique_ptr<RoomPipe> p, const asio::any_io_executor& ex)
      : pipe(std::move(p)), strand(ex), writeFree(ex), deadline(ex) {
    writeFree.expires_at(asio::steady_timer::time_point::max());
  }
  std::unique_ptr<RoomPipe> pipe;
  asio::any_io_executor strand;
  std::shared_ptr<RoomSide> partner;  // set when paired; reset when this side ends
  bool writing = false;   // a write to this side is under way
  bool midFrame = false;  // what went to this side stopped inside a frame
  std::string control;    // our own frames, waiting for a frame boundary
  asio::steady_timer writeFree;  // the partner's forwarder waits here while `writing`
  asio::steady_timer deadline;   // for the closing handshake
  bool closing = false;  // our close frame is on its way, or the socket is shut
  bool ended = false;    // the socket is shut
  int64_t heard = 0;     // when this side last sent anything
  bool pinged = false;
};

namespace {

void shut(RoomSide& s) {
  s.closing = true;
  if (!s.ended) {
    s.ended = true;
    s.pipe->close();
  }
  s.writeFree.cancel();
  s.deadline.cancel();
}

// Writes the side's waiting frames when nothing else is being written to it
// and the stream is between frames; otherwise whoever writes next sends them.
Task<void> flushControl(std::shared_ptr<RoomSide> s) {
  while (!s->writing && !s->midFrame && !s->ended && !s->control.empty()) {
    std::string c = std::move(s->control);
    s->control.clear();
    std::vector<asio::const_buffer> b{asio::buffer(c)};
    boost::system::error_code ec;
    s->writing = true;
    co_await s->pipe->writeAll(b, ec);
    s->writing = false;
    s->writeFree.cancel();
    if (ec) shut(*s);
  }
}

Task<void> shutAfter(std::shared_ptr<RoomSide> s) {
  boost::system::error_code ec;
  s->deadline.expires_after(kCloseWait);
  co_await s->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) shut(*s);
}

// Starts the closing handshake with s; its socket is shut kCloseWait later
// at the latest. A side cut off inside a frame cannot take a close frame.
Task<void> closeWith(std::shared_ptr<RoomSide> s, uint16_t code) {
  if (s->closing) co_return;
  s->closing = true;
  if (s->midFrame) {
    shut(*s);
    co_return;
  }
  asio::co_spawn(s->strand, shutAfter(s), asio::detached);
  s->control += wsCloseFrame(code);
  co_await flushControl(s);
}

// Pings a side silent for half of kRoomIdleMs; ends the room when one stays
// silent for all of it.
Task<void> watch(std::shared_ptr<RoomSide> a, std::shared_ptr<RoomSide> b) {
  asio::steady_timer t(a->strand);
  static const std::string ping = wsServerFrame(kWsPing, nullptr, 0);
  for (;;) {
    boost::system::error_code ec;
    t.expires_after(kIdleCheck);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (a->closing || b->closing) co_return;
    int64_t now = steadyMs();
    for (const auto& s : {a, b}) {
      if (now - s->heard >= kRoomIdleMs) {
        shut(*a);
        shut(*b);
        co_return;
      }
      if (now - s->heard >= kRoomIdleMs / 2 && !s->pinged) {
        s->pinged = true;
        s->control += ping;
        co_await flushControl(s);
      }
    }
  }
}

bool sendableCloseCode(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011) || (c >= 3000 && c <= 4999);
}

}  // namespace

void Rooms::eraseLocked(std::map<std::string, Room>::iterator it) {
  auto a = perAccount_.find(it->second.account);
  if (a != perAccount_.end() && --a->second <= 0) perAccount_.erase(a);
  rooms_.erase(it);
}

std::optional<Rooms::Made> Rooms::create(const std::string& instance, const std::string& account) {
  Made m{randomToken(18), randomToken(24), randomToken(24)};
  if (!instance.empty()) m.id = instance + "." + m.id;
  Room r;
  r.account = account;
  r.tokenHash[0] = hashOf(m.fromToken);
  r.tokenHash[1] = hashOf(m.toToken);
  r.created = nowMs();
  std::lock_guard lock(mu_);
  int& held = perAccount_[account];
  if (held >= kRoomsPerAccount) return std::nullopt;
  ++held;
  rooms_[m.id] = std::move(r);
  return m;
}

int Rooms::admit(const std::string& id, const std::string& token) {
  std::string h = hashOf(token);
  std::lock_guard lock(mu_);
  auto it = rooms_.find(id);
  if (it == rooms_.end()) return -1;
  for (int i = 0; i < 2; ++i) {
    if (!crypto::constantTimeEqual(it->second.tokenHash[i], h)) continue;
    if (it->second.taken[i]) return -2;
    it->second.taken[i] = true;
    return i;
  }
  return -1;
}

std::optional<asio::any_io_executor> Rooms::strandOf(const std::string& id, const asio::any_io_executor& ex) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(id);
  if (it == rooms_.end()) return std::nullopt;
  if (!it->second.strand) it->second.strand = ex;
  return it->second.strand;
}

bool Rooms::enter(const std::string& id, int side, const std::shared_ptr<RoomSide>& s,
                  std::shared_ptr<RoomSide>& other) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(id);
  if (it == rooms_.end()) return false;
  it->second.side[side] = s;
  other = it->second.side[1 - side];
  return true;
}

void Rooms::leave(const std::string& id, int) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(id);
  if (it != rooms_.end()) eraseLocked(it);
}

void Rooms::sweep(int64_t now) {
  std::vector<std::shared_ptr<RoomSide>> drop;
  {
    std::lock_guard lock(mu_);
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      bool paired = it->second.side[0] && it->second.side[1];
      if (!paired && now - it->second.created > kPairWindowMs) {
        for (auto& s : it->second.side)
          if (s) drop.push_back(s);
        eraseLocked(it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : drop) asio::co_spawn(s->strand, closeWith(s, 1000), asio::detached);
}

size_t Rooms::count() {
  std::lock_guard lock(mu_);
  return rooms_.size();
}

namespace {

Task<void> runSide(Rooms& rooms, std::string id, int sideIndex, std::shared_ptr<RoomSide> me) {
  std::shared_ptr<RoomSide> other;
  if (!rooms.enter(id, sideIndex, me, other)) {
    shut(*me);
    co_return;
  }
  if (other) {
    me->partner = other;
    other->partner = me;
    me->heard = other->heard = steadyMs();
    asio::co_spawn(me->strand, watch(me, other), asio::detached);
    static const std::string ready = wsServerFrame(kWsText, "ready", 5);
    for (const auto& s : {other, me}) {
      s->control += ready;
      co_await flushControl(s);
    }
  }
  ClientFrames frames(kRoomMessageBytes);
  ClientFrames::Result r;
  std::string buf;
  uint16_t code = 1000;     // what this side is closed with
  bool theirClose = false;  // its close frame came
  for (;;) {
    size_t want = me->partner ? kReadBytes : kIdleReadBytes;
    if (buf.size() != want) buf.resize(want);
    boost::system::error_code ec;
    size_t n = co_await me->pipe->readSome(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    me->heard = steadyMs();
    me->pinged = false;
    r.clear();
    frames.feed(buf.data(), n, r);
    if (!r.forward.empty() && !me->closing) {
      auto p = me->partner;
      if (!p) {  // sending before "ready" breaks the protocol
        code = 1008;
        break;
      }
      while (p->writing && !p->ended) {
        p->writeFree.expires_at(asio::steady_timer::time_point::max());
        co_await p->writeFree.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (p->closing) break;
      std::string c;
      if (!p->midFrame && !p->control.empty()) {
        c = std::move(p->control);
        p->control.clear();
        r.forward.insert(r.forward.begin(), asio::buffer(c));
      }
      p->writing = true;
      co_await p->pipe->writeAll(r.forward, ec);
      p->writing = false;
      p->writeFree.cancel();
      if (ec) {
        shut(*p);
        break;
      }
      p->midFrame = !frames.atBoundary();
      co_await flushControl(p);
    }
    if (!me->closing) {
      for (const auto& ping : r.pings) me->control += wsServerFrame(kWsPong, ping.data(), ping.size());
      if (!r.pings.empty()) co_await flushControl(me);
    }
    if (r.error) {
      code = r.error;
      break;
    }
    if (r.closed) {
      theirClose = true;
      if (sendableCloseCode(r.closeCode)) code = r.closeCode;
      break;
    }
  }
  rooms.leave(id, sideIndex);
  if (auto p = me->partner) co_await closeWith(p, 1000);
  co_await closeWith(me, code);
  // The closing handshake: wait for this side's close frame (or its end)
  // before the socket goes, so our close frame is not lost to a reset.
  while (!theirClose && !me->ended) {
    boost::system::error_code ec;
    size_t n = co_await me->pipe->readSome(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    r.clear();
    frames.feed(buf.data(), n, r);
    theirClose = r.closed || r.error;
  }
  shut(*me);
  me->partner.reset();  // breaks the pair's reference cycle
}

}  // namespace

Task<void> runRelay(Rooms& rooms, std::string id, int side, std::unique_ptr<RoomPipe> pipe) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = rooms.strandOf(id, ex);
  if (!strand) {
    pipe->close();
    co_return;
  }
  auto me = std::make_shared<RoomSide>(std::move(pipe), *strand);
  co_await asio::co_spawn(*strand, runSide(rooms, std::move(id), side, me), asio::use_awaitable);
}

}  // namespace qm::svc
