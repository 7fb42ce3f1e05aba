#include "service/rooms.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/crypto/crypto.h"

namespace qm::svc {
namespace {

std::string hashOf(const std::string& s) { return crypto::hexEncode(crypto::bytesView(crypto::sha256(s))); }
std::string randomToken(size_t n) { return crypto::base64Encode(crypto::randomBytes(n), crypto::Base64::RawUrl); }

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

void Rooms::enter(const std::string& id, int side, const std::shared_ptr<RelaySide>& s) {
  std::shared_ptr<RelaySide> a, b;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(id);
    if (it == rooms_.end()) {
      s->out.close();
      return;
    }
    it->second.side[side] = s;
    a = it->second.side[0];
    b = it->second.side[1];
  }
  if (!a || !b) return;
  {
    std::scoped_lock lock(a->mu, b->mu);
    a->partner = b;
    b->partner = a;
  }
  a->out.push("ready");
  b->out.push("ready");
}

void Rooms::leave(const std::string& id, int side) {
  std::shared_ptr<RelaySide> other;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(id);
    if (it == rooms_.end()) return;
    other = it->second.side[1 - side];
    eraseLocked(it);
  }
  if (other) other->out.close();
}

void Rooms::sweep(int64_t now) {
  std::vector<std::shared_ptr<RelaySide>> drop;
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
  for (auto& s : drop) s->out.close();
}

size_t Rooms::count() {
  std::lock_guard lock(mu_);
  return rooms_.size();
}

namespace {

// A reader stays this far ahead of its partner's writer: enough to keep both
// sockets busy; more only holds memory.
constexpr size_t kAheadBytes = 256 << 10;
// Enough for the messages in flight between one reader and its partner's
// writer, so that a steady stream allocates nothing.
constexpr size_t kSpareBuffers = 8;

Task<void> writeLoop(std::shared_ptr<RelaySide> self, std::shared_ptr<WsIo> ws, std::shared_ptr<bool> done) {
  Outbox::Msg m;
  while (co_await self->out.pop(m)) {
    if (!co_await ws->write(m.data, m.binary)) break;
    if (!m.binary) continue;
    std::shared_ptr<RelaySide> from;
    {
      std::lock_guard lock(self->mu);
      from = self->partner;
    }
    if (!from) continue;
    std::lock_guard lock(from->mu);
    if (from->spare.size() < kSpareBuffers) from->spare.push_back(std::move(m.data));
  }
  self->out.close();
  co_await ws->close(1000);
  *done = true;
}

}  // namespace

Task<void> runRelay(Rooms& rooms, std::string id, int side, std::shared_ptr<WsIo> ws) {
  ws->setReadLimit(kRoomMessageBytes);
  ws->carryBulk();
  auto self = std::make_shared<RelaySide>(ws->executor());
  auto writerDone = std::make_shared<bool>(false);
  asio::co_spawn(ws->executor(), writeLoop(self, ws, writerDone), asio::detached);
  rooms.enter(id, side, self);
  auto waker = makeWaker(ws->executor());
  std::string buf;
  bool binary = false;
  for (;;) {
    {
      std::lock_guard lock(self->mu);
      if (!self->spare.empty()) {
        buf = std::move(self->spare.back());
        self->spare.pop_back();
      }
    }
    if (!co_await ws->read(buf, binary)) break;
    // Text from a device is not part of the stream; binary goes across.
    if (!binary) continue;
    std::shared_ptr<RelaySide> partner;
    {
      std::lock_guard lock(self->mu);
      partner = self->partner;
    }
    if (!partner) break;  // sending before "ready" breaks the protocol
    // Wait for room in the partner's queue: a slow reader slows its sender.
    co_await partner->out.waitBelow(kAheadBytes, waker);
    if (!partner->out.push(std::move(buf), true)) break;
    buf.clear();
  }
  rooms.leave(id, side);
  self->out.close();
  {
    std::lock_guard lock(self->mu);
    self->partner.reset();  // breaks the pair's reference cycle
  }
}

}  // namespace qm::svc
