// The /v1/connect session: challenge, auth, then signals and requests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/config/tags.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/crypto/crypto.h"
#include "service/service.h"

namespace qm::svc {
namespace {

using OJson = nlohmann::ordered_json;

// Set before the first read, so it bounds the handshake answer as well as later messages.
constexpr size_t kSessionMessageBytes = 256 * 1024;
constexpr auto kHandshakeTime = std::chrono::seconds(20);

// A missing key, a value of another type and an empty string all come back as "", so callers need
// one test for the three. Without the type check, get would throw on, say, a number.
std::string str(const OJson& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keys in the message order the program writes: t, id, rid, ok, err, token.
std::string replyOk(const std::string& rid, const std::string& id = "", const std::string& token = "") {
  OJson r;
  r["t"] = "reply";
  if (!id.empty()) r["id"] = id;
  r["rid"] = rid;
  r["ok"] = true;
  if (!token.empty()) r["token"] = token;
  return r.dump();
}

std::string replyErr(const std::string& rid, const std::string& err) {
  OJson r;
  r["t"] = "reply";
  r["rid"] = rid;
  r["err"] = err;
  return r.dump();
}

// What request() needs of its session. It lives in runSession's frame, which awaits each request,
// so references into it hold across co_await. dev is the row as it was at the handshake: a later
// rename does not show here.
struct State {
  Service& s;
  std::shared_ptr<WsIo> ws;
  std::shared_ptr<Peer> peer;
  DeviceRow dev;
};

// Sole writer once the handshake is over: other code pushes to the outbox, and this loop sends the
// messages one at a time. It holds shared pointers because it is spawned detached and may outlive
// runSession.
Task<void> writeLoop(std::shared_ptr<Peer> peer, std::shared_ptr<WsIo> ws) {
  Outbox::Msg m;
  while (co_await peer->out.pop(m))
    if (!co_await ws->write(m.data, m.binary)) break;
  // Also reached after a failed write, when the outbox is still open but nothing will drain it any
  // more.
  peer->out.close();
  co_await ws->close(1000);
}

// One request; the answer is queued on the session's own outbox so that it
// keeps its place among pushes.
Task<void> request(State& st, const std::string& t, const std::string& rid, const OJson& m) {
  Service& s = st.s;
  const std::string& account = st.dev.account;
  const std::string& self = st.dev.id;
  auto& out = st.peer->out;
  const std::string unavailable = "The service cannot reach its storage. Try again later.";

  if (t == "remove") {
    std::string id = str(m, "id");
    // The closure runs on a pool thread and takes its own copies of the strings; the same holds
    // for the other storage calls here.
    auto removal = [&s, account, id] { return s.db->removeDevice(account, id); };
    auto r = co_await onPool(*s.pool, removal);
    // Two layers: an empty Result is a storage failure, while a false value means that no row
    // matched, as for a device already removed.
    if (!r) {
      log::warn("remove: {}", r.error().message());
      out.push(replyErr(rid, unavailable));
    } else if (!*r) {
      out.push(replyErr(rid, "That device is not on this account."));
    } else {
      // The answer is queued before the kick, because id may name this very device.
      out.push(replyOk(rid));
      s.hub.kick(account, id);
      co_await refreshDevices(s, account);
    }
  } else if (t == "rename") {
    std::string name = str(m, "name");
    // A missing or non-string name arrives as "" and is refused here too.
    if (!validName(name)) {
      out.push(replyErr(rid, "Use a name of 1 to 64 characters."));
      co_return;
    }
    auto renaming = [&s, account, self, name] { return s.db->rename(account, self, name); };
    auto r = co_await onPool(*s.pool, renaming);
    if (!r) {
      out.push(replyErr(rid, unavailable));
    } else if (!*r) {
      // No row matched: the device was removed while its session was still open.
      out.push(replyErr(rid, "This device is no longer on the account."));
    } else {
      out.push(replyOk(rid));
      co_await refreshDevices(s, account);
    }
  } else if (t == "delete_account") {
    // The program deletes through the account service first: an account that
    // is already gone is still a success, and this session stays open.
    auto erasure = [&s, account] { return s.db->deleteAccount(account); };
    auto r = co_await onPool(*s.pool, erasure);
    if (!r) {
      out.push(replyErr(rid, unavailable));
    } else {
      out.push(replyOk(rid));
      s.hub.kickAccount(account, self);
    }
  } else if (t == "token") {
    // Tokens are stored under their hash, so the lookup needs the hash and not the token itself.
    std::string h = secretHash(str(m, "token"));
    auto check = [&s, h] { return s.db->token(h, nowMs()); };
    auto r = co_await onPool(*s.pool, check);
    // Unknown, expired and foreign tokens share one answer, so the reply does not tell which it
    // was.
    if (!r)
      out.push(replyErr(rid, unavailable));
    else if (!*r || (*r)->first != account)
      out.push(replyErr(rid, "That account token is not valid."));
    else
      out.push(replyOk(rid));
  } else if (t == "relay") {
    std::string to = str(m, "to");
    if (to.empty() || to == self || !s.hub.online(account, to)) {
      out.push(replyErr(rid, "That device is not connected to the service."));
      co_return;
    }
    // Created after the online check, so that a request for an absent device takes up no room.
    auto room = s.rooms.create(s.instance, account);
    if (!room) {
      out.push(replyErr(rid, "Too many relay rooms are open. Try again later."));
      co_return;
    }
    const auto& made = *room;
    OJson inv;
    inv["t"] = "relay";
    inv["from"] = self;
    inv["id"] = made.id;
    inv["token"] = made.toToken;
    // The device can disconnect between the online check and this send. The room is then given up
    // at once, as neither side has received its token.
    if (!s.hub.send(account, to, inv.dump())) {
      s.rooms.leave(made.id, 0);
      out.push(replyErr(rid, "That device is not connected to the service."));
      co_return;
    }
    // The two sides hold different tokens: toToken went out with the invitation, fromToken goes
    // back to the caller.
    out.push(replyOk(rid, made.id, made.fromToken));
  } else {
    out.push(replyErr(rid, "The service does not know that request."));
  }
}

}  // namespace

// Runs a connection from challenge to cleanup in one coroutine. Until writeLoop is spawned it
// writes to the socket itself; from then on output goes through the peer's outbox, so that two
// writes do not overlap.
Task<void> runSession(Service& s, std::shared_ptr<WsIo> ws, DeviceRow dev, std::string ip) {
  ws->setReadLimit(kSessionMessageBytes);
  auto ex = ws->executor();
  // Fresh for each connection, so a signature made for an earlier session does not verify here. 24
  // bytes give 32 base64 characters without padding.
  std::string nonce = crypto::base64Encode(crypto::randomBytes(24), crypto::Base64::RawUrl);
  OJson ch;
  ch["t"] = "challenge";
  ch["nonce"] = nonce;
  const std::string challenge = ch.dump();  // a named local: g++ 12 and awaited temporaries
  if (!co_await ws->write(challenge, false)) co_return;

  // The whole handshake has a deadline; past it the connection is closed.
  auto authed = std::make_shared<bool>(false);
  auto watchdog = std::make_shared<asio::steady_timer>(ex, kHandshakeTime);
  // The handler can run after runSession has returned, hence the shared pointers. Cancelling the
  // timer, or destroying it on an early co_return, calls it with ec set and it does nothing. The
  // authed test covers a timer that had already expired when cancel was called.
  watchdog->async_wait([ws, authed](boost::system::error_code ec) {
    if (!ec && !*authed) asio::co_spawn(ws->executor(), ws->close(1008), asio::detached);
  });

  std::string text;
  bool binary = false;
  if (!co_await ws->read(text, binary)) co_return;
  // A binary frame becomes a failed Result, so it takes the same refusal as text that does not
  // parse.
  Result<OJson> msg = binary ? Result<OJson>(fail("binary")) : parseOJson(text);
  std::string err;
  if (!msg || !msg->is_object() || str(*msg, "t") != "auth") {
    err = "The service expected the answer to its challenge.";
  } else {
    auto sig = crypto::base64Decode(str(*msg, "sig"), crypto::Base64::RawUrl);
    auto pub = crypto::base64Decode(dev.pub, crypto::Base64::RawUrl);
    // The client has to sign exactly these bytes. Nonce, account and device ID are all in the
    // text, so a signature for one device or connection does not fit another. For account A and
    // device D it is the tag, the nonce, then "\nA\nD".
    std::string signedText = std::string(kSessionAuthTag) + nonce + "\n" + dev.account + "\n" + dev.id;
    if (!sig || !pub || !crypto::ed25519Verify(*pub, signedText, *sig))
      err = "The signature does not match this device.";
  }
  // No outbox exists yet, so the refusal is written directly. 1008 is WebSocket's close code for a
  // policy violation.
  if (!err.empty()) {
    OJson e;
    e["t"] = "error";
    e["err"] = err;
    const std::string text = e.dump();
    co_await ws->write(text, false);
    co_await ws->close(1008);
    co_return;
  }

  std::string account = dev.account, self = dev.id;
  struct Start {
    std::vector<DeviceRow> rows;
    RemotePresence remote;
  };
  // Gathers what attach needs in one trip to the pool. With a cluster, the own presence row is
  // written before the others are read: if two instances take sessions of one account at the same
  // moment, at least one of them sees the other. Without a cluster, remote stays empty.
  auto begin = [&s, account, self, ip]() -> Result<Start> {
    Start st;
    auto rows = s.db->devices(account);
    if (!rows) return fail(rows.error());
    st.rows = std::move(*rows);
    if (s.cluster) {
      QM_TRY(s.db->putPresence(s.instance, account, self, ip));
      auto remote = s.db->presence(account, s.instance);
      if (!remote) return fail(remote.error());
      st.remote = std::move(*remote);
    }
    return st;
  };
  auto start = co_await onPool(*s.pool, begin);
  if (!start) {
    OJson e;
    e["t"] = "error";
    e["err"] = "The service cannot reach its storage. Try again later.";
    const std::string text = e.dump();
    co_await ws->write(text, false);
    co_await ws->close(1011);
    co_return;
  }
  *authed = true;
  // Stopped this late, the deadline covers the storage work above as well as the client's answer.
  watchdog->cancel();

  State st{s, ws, std::make_shared<Peer>(ws, dev.account, dev.id, ip), dev};
  asio::co_spawn(ex, writeLoop(st.peer, ws), asio::detached);
  s.hub.attach(st.peer, std::move(start->rows), std::move(start->remote));
  // Other instances react by reading presence from storage, so this must follow the putPresence
  // done in begin.
  if (s.cluster) s.cluster->publish({{"k", "presence"}, {"a", account}});

  while (co_await ws->read(text, binary)) {
    if (binary) continue;
    if (text == "ping") {
      st.peer->out.push("pong");
      continue;
    }
    auto m = parseOJson(text);
    // Text that is not a JSON object is dropped without an answer and the session goes on.
    if (!m || !m->is_object()) continue;
    std::string t = str(*m, "t");
    if (t == "signal") {
      // Only within the account, and "from" is always the sender: whatever
      // the sender wrote there is not passed on.
      std::string to = str(*m, "to");
      auto data = m->find("data");
      if (to.empty() || data == m->end() || data->is_null()) continue;
      OJson fwd;
      fwd["t"] = "signal";
      fwd["from"] = dev.id;
      fwd["data"] = *data;
      // The result is not looked at: the sender is not told when the signal reached nobody.
      s.hub.send(account, to, fwd.dump());
      continue;
    }
    std::string rid = str(*m, "rid");
    // Without a rid no reply could be matched, so the request is not run at all.
    if (rid.empty()) continue;
    // Awaited before the next read, so a session's requests run one after another in the order
    // sent.
    co_await request(st, t, rid, *m);
  }

  st.peer->out.close();
  bool current = s.hub.detach(st.peer.get());
  auto leave = [&s, account, self, current]() -> Status {
    // A newer session of the device on this instance owns the presence row.
    if (s.cluster && current) QM_TRY(s.db->dropPresence(s.instance, self));
    // Runs for a replaced session too, since the device was in use until now either way.
    return s.db->touch(account, self, nowMs());
  };
  co_await onPool(*s.pool, leave);
  // Published after the row is dropped, so that instances reading presence again no longer find
  // it.
  if (s.cluster && current) s.cluster->publish({{"k", "presence"}, {"a", account}});
}

}  // namespace qm::svc
