// The mesh side of quillmere-service on SQLite and PostgreSQL: the session
// handshake, presence, signals, requests and relay rooms, and hostile peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config/tags.h"
#include "service/rooms.h"
#include "tests/service/harness.h"

namespace qm::test::svc {
namespace {

class MeshTest : public ServiceTest {
protected:
  // Two devices of one account and one of another, all joined.
  void threeDevices() {
    std::string email = freshEmail();
    account = enrol(a, email)["account"];
    enrol(b, email);
    other = enrol(c, freshEmail())["account"];
  }
  Device a = Device::make(), b = Device::make(), c = Device::make();
  std::string account, other;
};

Json deviceIn(const Json& list, const std::string& id) {
  for (const auto& d : list)
    if (d.value("id", "") == id) return d;
  return nullptr;
}

TEST_P(MeshTest, HandshakeAndItsRefusals) {
  startService();
  threeDevices();
  Json ready;
  auto ws = session(a, account, &ready);
  ASSERT_TRUE(ws);
  auto me = deviceIn(ready["devices"], a.id);
  EXPECT_EQ(me.value("online", false), true);
  EXPECT_TRUE(deviceIn(ready["devices"], b.id).is_object());
  EXPECT_TRUE(deviceIn(ready["devices"], c.id).is_null());  // another account's device
  // On PostgreSQL the joins' presence pushes may still be on their way.
  ws->send("ping");
  auto pong = ws->next();
  auto isPush = [](const WsClient::Msg& m) {
    auto j = Json::parse(m.data, nullptr, false);
    return j.is_object() && j.value("t", "") == "devices";
  };
  while (pong && isPush(*pong)) pong = ws->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "pong");

  // Answers that are not a good signature over the challenge text.
  struct Case {
    const char* what;
    std::function<Json(const std::string& nonce)> answer;
  } cases[] = {
      {"signed by another device",
       [&](const std::string& n) {
         return Json{{"t", "auth"}, {"sig", c.sign(std::string(kSessionAuthTag) + n + "\n" + account + "\n" + b.id)}};
       }},
      {"without the tag",
       [&](const std::string& n) { return Json{{"t", "auth"}, {"sig", b.sign(n + "\n" + account + "\n" + b.id)}}; }},
      {"for another nonce",
       [&](const std::string&) {
         return Json{{"t", "auth"}, {"sig", b.sign(std::string(kSessionAuthTag) + "x\n" + account + "\n" + b.id)}};
       }},
      {"a signature that is no signature", [&](const std::string&) { return Json{{"t", "auth"}, {"sig", 42}}; }},
      {"another message type", [&](const std::string&) { return Json{{"t", "signal"}, {"to", a.id}}; }},
  };
  for (const auto& cs : cases) {
    auto w = WsClient::connect(ep, "/v1/connect?account=" + account + "&device=" + b.id);
    ASSERT_TRUE(w) << cs.what;
    auto ch = w->nextOfType("challenge");
    w->sendJson(cs.answer(ch.value("nonce", "")));
    auto m = w->next();
    ASSERT_TRUE(m) << cs.what;
    auto j = Json::parse(m->data, nullptr, false);
    EXPECT_NE(j.value("t", ""), "ready") << cs.what;
    EXPECT_FALSE(j.value("err", "").empty()) << cs.what << ": " << m->data;
    EXPECT_TRUE(w->waitClosed()) << cs.what;
  }

  struct Refused {
    std::string target;
    int status;
  } refused[] = {
      {"/v1/connect?account=" + other + "&device=" + a.id, 403},  // a is not on that account
      {"/v1/connect?account=" + account + "&device=" + Device::make().id, 403},
      {"/v1/connect?device=" + a.id, 400},
      {"/v1/relay?room=nothing&t=x", 404},
  };
  for (const auto& r : refused) {
    int status = 0;
    EXPECT_FALSE(WsClient::connect(ep, r.target, &status)) << r.target;
    EXPECT_EQ(status, r.status) << r.target;
  }
  // The first session was not disturbed (a presence push may come first).
  ws->send("ping");
  bool ponged = false;
  for (auto m = ws->next(); m && !ponged; m = ws->next()) ponged = m->data == "pong";
  EXPECT_TRUE(ponged);
}

TEST_P(MeshTest, PresenceSignalsAndRequests) {
  startService();
  threeDevices();
  auto wa = session(a, account);
  ASSERT_TRUE(wa);
  Json ready;
  auto wb = session(b, account, &ready);
  ASSERT_TRUE(wb);
  auto wc = session(c, other);
  ASSERT_TRUE(wc);
  // On PostgreSQL the joins above reach a's session as pushes of their own,
  // possibly after it opened: the push that counts is the one with b online.
  Json seen = Json::object();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!seen.value("online", false) && std::chrono::steady_clock::now() < until) {
    auto push = wa->nextOfType("devices", 1s);
    if (push.is_object() && deviceIn(push["devices"], b.id).is_object()) seen = deviceIn(push["devices"], b.id);
  }
  EXPECT_EQ(seen.value("online", false), true);
  EXPECT_EQ(seen.value("same_network", false), true);  // both come from 127.0.0.1

  // A signal goes to the named device of the same account, "from" set by the
  // service whatever the sender wrote, "data" unchanged.
  Json data = Json::parse(R"({"kind":"punch","addrs":["192.0.2.1:4000"],"n":1.5,"z":{"b":1,"a":2}})");
  wa->sendJson({{"t", "signal"}, {"to", b.id}, {"from", c.id}, {"data", data}});
  auto sig = wb->nextOfType("signal");
  ASSERT_TRUE(sig.is_object());
  EXPECT_EQ(sig["from"], a.id);
  EXPECT_EQ(sig["data"], data);
  // Not across accounts, and never to the sender's peers by a forged "to".
  wc->sendJson({{"t", "signal"}, {"to", a.id}, {"data", {{"x", 1}}}});
  wa->sendJson({{"t", "signal"}, {"to", c.id}, {"data", {{"x", 2}}}});
  EXPECT_TRUE(wa->nextOfType("signal", 400ms).is_null());
  EXPECT_TRUE(wc->nextOfType("signal", 400ms).is_null());

  // Requests: answered with their rid.
  auto req = [](WsClient& w, Json m) {
    w.sendJson(m);
    return w.nextOfType("reply");
  };
  auto tokenReply = req(*wa, {{"t", "token"}, {"rid", "7"}, {"token", "forged"}});
  EXPECT_EQ(tokenReply["rid"], "7");
  EXPECT_FALSE(tokenReply.value("ok", false));
  EXPECT_FALSE(tokenReply.value("err", "").empty());
  auto unknown = req(*wa, {{"t", "teleport"}, {"rid", "8"}});
  EXPECT_EQ(unknown["rid"], "8");
  EXPECT_FALSE(unknown.value("err", "").empty());
  auto longName = req(*wa, {{"t", "rename"}, {"rid", "9"}, {"name", std::string(65, 'n')}});
  EXPECT_FALSE(longName.value("ok", false));
  auto rename = req(*wa, {{"t", "rename"}, {"rid", "10"}, {"name", "Desk"}});
  EXPECT_EQ(rename.value("ok", false), true) << rename;
  auto renamed = wb->nextOfType("devices");
  while (renamed.is_object() && deviceIn(renamed["devices"], a.id).value("name", "") != "Desk")
    renamed = wb->nextOfType("devices");
  ASSERT_TRUE(renamed.is_object());
  // Removing a device of another account is refused; removing b ends b.
  EXPECT_FALSE(req(*wa, {{"t", "remove"}, {"rid", "11"}, {"id", c.id}}).value("ok", false));
  EXPECT_EQ(req(*wa, {{"t", "remove"}, {"rid", "12"}, {"id", b.id}}).value("ok", false), true);
  EXPECT_TRUE(wb->nextOfType("removed").is_object());
  EXPECT_TRUE(wb->waitClosed());
  int status = 0;
  EXPECT_FALSE(WsClient::connect(ep, "/v1/connect?account=" + account + "&device=" + b.id, &status));
  EXPECT_EQ(status, 403);
  auto left = wa->nextOfType("devices");
  while (left.is_object() && deviceIn(left["devices"], b.id).is_object()) left = wa->nextOfType("devices");
  EXPECT_TRUE(left.is_object());
  // c was never told anything about this account.
  EXPECT_TRUE(wc->nextOfType("devices", 200ms).is_null());
}

TEST_P(MeshTest, HostileSessionInput) {
  startService();
  threeDevices();
  auto wa = session(a, account);
  auto wb = session(b, account);
  ASSERT_TRUE(wa && wb);
  // Junk is skipped or refused; the session carries on.
  for (const char* junk : {"not json", "[1,2]", "{\"t\":5}", "{\"t\":\"signal\",\"to\":5,\"data\":1}",
                           "{\"t\":\"signal\",\"to\":\"\",\"data\":1}", "{\"t\":\"auth\",\"sig\":\"x\"}"})
    ASSERT_TRUE(wa->send(junk)) << junk;
  ASSERT_TRUE(wa->send("\x01\x02", true));
  struct Case {
    Json request;
    bool ok;
  } cases[] = {
      {{{"t", "remove"}, {"rid", "1"}, {"id", 7}}, false},
      {{{"t", "remove"}, {"rid", "2"}}, false},
      {{{"t", "rename"}, {"rid", "3"}, {"name", {"a"}}}, false},
      {{{"t", "rename"}, {"rid", "4"}, {"name", ""}}, false},
      {{{"t", "relay"}, {"rid", "5"}, {"to", a.id}}, false},  // to itself
      {{{"t", "relay"}, {"rid", "6"}, {"to", Device::make().id}}, false},
      {{{"t", "token"}, {"rid", "7"}, {"token", 12}}, false},
      {{{"t", "rename"}, {"rid", "8"}, {"name", "Still here"}}, true},
  };
  for (const auto& c : cases) {
    wa->sendJson(c.request);
    auto r = wa->nextOfType("reply");
    ASSERT_TRUE(r.is_object()) << c.request;
    EXPECT_EQ(r["rid"], c.request["rid"]) << c.request;
    EXPECT_EQ(r.value("ok", false), c.ok) << c.request << " " << r;
    if (!c.ok) {
      EXPECT_FALSE(r.value("err", "").empty()) << c.request;
    }
  }
  EXPECT_TRUE(wb->nextOfType("signal", 300ms).is_null());
  // Device list pushes (the rename's) may come first; nothing else may.
  wa->send("ping");
  auto pong = wa->next();
  while (pong && pong->data.find("\"t\":\"devices\"") != std::string::npos) pong = wa->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, "pong");

  // Text that is not UTF-8 breaks the WebSocket rules: that session ends,
  // the others do not.
  ASSERT_TRUE(wb->send("\xff\xfe{}"));
  EXPECT_TRUE(wb->waitClosed());
  wa->send("ping");
  bool alive = false;
  for (auto m = wa->next(); m && !alive; m = wa->next()) alive = m->data == "pong";
  EXPECT_TRUE(alive);
  EXPECT_TRUE(session(b, account));
}

TEST_P(MeshTest, TokenRequestTakesACurrentToken) {
  startService();
  std::string token;
  std::string email = freshEmail();
  account = enrol(a, email, &token)["account"];
  auto ws = session(a, account);
  ASSERT_TRUE(ws);
  ws->sendJson({{"t", "token"}, {"rid", "1"}, {"token", token}});
  EXPECT_EQ(ws->nextOfType("reply").value("ok", false), true);
  std::string foreign = signIn(c, freshEmail());
  ws->sendJson({{"t", "token"}, {"rid", "2"}, {"token", foreign}});
  EXPECT_FALSE(ws->nextOfType("reply").value("ok", false));
}

TEST_P(MeshTest, DeleteAccountKeepsTheDeletingSessionOpen) {
  startService();
  std::string email = freshEmail(), ta;
  account = enrol(a, email, &ta)["account"];
  enrol(b, email);
  auto wa = session(a, account);
  auto wb = session(b, account);
  ASSERT_TRUE(wa && wb);
  // First the account service call, then the request on the session.
  ASSERT_EQ(request(ep, "DELETE", "/v1/app/me", "", ta).status, 200);
  EXPECT_TRUE(wb->nextOfType("removed").is_object());
  wa->sendJson({{"t", "delete_account"}, {"rid", "1"}});
  auto r = wa->nextOfType("reply");
  EXPECT_EQ(r.value("ok", false), true) << r;
  EXPECT_FALSE(wa->waitClosed(300ms));
  int status = 0;
  EXPECT_FALSE(WsClient::connect(ep, "/v1/connect?account=" + account + "&device=" + a.id, &status));
  EXPECT_EQ(status, 403);
}

// One side of a room speaking raw frames: what a well-behaved client never
// sends, cut wherever the test likes.
class RawSide {
public:
  static std::unique_ptr<RawSide> connect(const Endpoint& ep, const std::string& target) {
    auto r = std::unique_ptr<RawSide>(new RawSide);
    r->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ep.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(r->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    int one = 1;
    ::setsockopt(r->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    r->send("GET " + target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (r->in.find("\r\n\r\n") == std::string::npos)
      if (!r->fill(5s)) return nullptr;
    if (r->in.rfind("HTTP/1.1 101", 0) != 0) return nullptr;
    r->in.erase(0, r->in.find("\r\n\r\n") + 4);
    return r;
  }
  ~RawSide() {
    if (fd >= 0) ::close(fd);
  }

  // A masked client frame; lenForm 126 or 127 spells a short length long.
  static std::string frame(uint8_t b0, const std::string& payload, bool masked = true, int lenForm = 0) {
    std::string f(1, static_cast<char>(b0));
    uint8_t m = masked ? 0x80 : 0;
    size_t n = payload.size();
    if (lenForm == 0 && n < 126) {
      f += static_cast<char>(m | n);
    } else if ((lenForm == 0 || lenForm == 126) && n <= 0xffff) {
      f += static_cast<char>(m | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n);
    } else {
      f += static_cast<char>(m | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>(uint64_t(n) >> (8 * i));
    }
    const char key[4] = {'\x12', '\x9a', '\x5c', '\xe3'};
    if (masked) f.append(key, 4);
    for (size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    return f;
  }

  // Sends bytes, the first `trickle` of them one at a time with a pause.
  bool send(const std::string& bytes, size_t trickle = 0) {
    size_t i = 0;
    for (; i < std::min(trickle, bytes.size()); ++i) {
      if (::send(fd, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) return false;
      std::this_thread::sleep_for(2ms);
    }
    while (i < bytes.size()) {
      ssize_t k = ::send(fd, bytes.data() + i, bytes.size() - i, MSG_NOSIGNAL);
      if (k <= 0) return false;
      i += k;
    }
    return true;
  }

  struct Frame {
    uint8_t op = 0;
    bool fin = false;
    std::string data;
    uint16_t code() const { return data.size() >= 2 ? uint16_t(uint8_t(data[0]) << 8 | uint8_t(data[1])) : 0; }
  };
  // The next server frame; nothing on timeout or end.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      if (in.size() >= 2) {
        uint8_t b0 = in[0], b1 = in[1];
        size_t len = b1 & 0x7f, h = 2;
        if (len == 126 && in.size() >= 4) len = uint8_t(in[2]) << 8 | uint8_t(in[3]), h = 4;
        if (len == 127 && in.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = len << 8 | uint8_t(in[2 + i]);
          h = 10;
        }
        bool known = (b1 & 0x7f) < 126 || h > 2;
        if (known && in.size() >= h + len) {
          Frame f{static_cast<uint8_t>(b0 & 0x0f), (b0 & 0x80) != 0, in.substr(h, len)};
          in.erase(0, h + len);
          return f;
        }
      }
      if (!fill(timeout)) return std::nullopt;
    }
  }
  // True once the service has closed the connection (all read).
  bool ended(std::chrono::milliseconds timeout = 10s) {
    while (fill(timeout)) in.clear();
    return eof;
  }

private:
  RawSide() = default;
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char b[65536];
    ssize_t k = ::recv(fd, b, sizeof b, 0);
    if (k <= 0) {
      eof = true;
      return false;
    }
    in.append(b, k);
    return true;
  }
  int fd = -1;
  std::string in;
  bool eof = false;
};

// A fresh room between a and b: the two sides' targets.
std::pair<std::string, std::string> openRoom(WsClient& wa, WsClient& wb, const std::string& to) {
  static int rid = 0;
  wa.sendJson({{"t", "relay"}, {"rid", "room" + std::to_string(++rid)}, {"to", to}});
  auto made = wa.nextOfType("reply");
  auto invite = wb.nextOfType("relay");
  if (!made.value("ok", false) || !invite.is_object()) return {};
  return {"/v1/relay?room=" + made.value("id", "") + "&t=" + made.value("token", ""),
          "/v1/relay?room=" + invite.value("id", "") + "&t=" + invite.value("token", "")};
}

// Run inside RelayRooms: the tests of a binary share an hourly sign-in
// budget per client address on PostgreSQL, so these sign in no devices.
void roomsPassFramesOnHoweverTheyAreCut(const Endpoint& ep, WsClient* wa, WsClient* wb, const std::string& to) {
  auto [ta, tb] = openRoom(*wa, *wb, to);
  ASSERT_FALSE(ta.empty());
  auto ra = RawSide::connect(ep, ta);
  auto rb = WsClient::connect(ep, tb);
  ASSERT_TRUE(ra && rb);
  auto ready = ra->next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->op, 1);
  EXPECT_EQ(ready->data, "ready");
  ASSERT_TRUE(rb->next() && true);

  // A text message (not passed on), a binary message in three fragments with
  // a ping between them (64-bit length on the last), one more message and
  // an empty one. The first bytes go one at a time, so headers and masking
  // keys are cut across reads.
  std::string part3 = crypto::randomBytes(70'000);
  std::string wire = RawSide::frame(0x81, "not for b") + RawSide::frame(0x02, "part1-") +
                     RawSide::frame(0x89, "p1") + RawSide::frame(0x00, "part2-") + RawSide::frame(0x80, part3) +
                     RawSide::frame(0x82, "after") + RawSide::frame(0x82, "");
  ASSERT_TRUE(ra->send(wire, 48));
  for (std::string want : {"part1-part2-" + part3, std::string("after"), std::string()}) {
    auto m = rb->next();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->binary);
    EXPECT_EQ(m->data.size(), want.size());
    EXPECT_TRUE(m->data == want);
  }
  auto pong = ra->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->op, 10);
  EXPECT_EQ(pong->data, "p1");
  // Back the other way, then a's close is answered with its own code and
  // ends the room for b.
  std::string back = crypto::randomBytes(300'000);
  ASSERT_TRUE(rb->send(back, true));
  std::string got;
  while (got.size() < back.size()) {
    auto f = ra->next();
    ASSERT_TRUE(f);
    got += f->data;
  }
  EXPECT_TRUE(got == back);
  ASSERT_TRUE(ra->send(RawSide::frame(0x88, std::string("\x0f\xa0", 2)), 3));
  auto close = ra->next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->op, 8);
  EXPECT_EQ(close->code(), 4000);
  EXPECT_TRUE(ra->ended());
  EXPECT_TRUE(rb->waitClosed(10s));
}

void roomsCloseOnBrokenFrames(const Endpoint& ep, WsClient* wa, WsClient* wb, const std::string& to) {
  std::string mib(1 << 20, 'm');
  struct Case {
    const char* what;
    std::string bytes;
    uint16_t code;
  } cases[] = {
      {"unmasked", RawSide::frame(0x82, "x", false), 1002},
      {"reserved bit", RawSide::frame(0xc2, "x"), 1002},
      {"length spelt long", RawSide::frame(0x82, "x", true, 126), 1002},
      {"64-bit length for 16 bits", RawSide::frame(0x82, std::string(300, 'x'), true, 127), 1002},
      {"continuation first", RawSide::frame(0x80, "x"), 1002},
      {"a message inside a message", RawSide::frame(0x02, "a") + RawSide::frame(0x82, "b"), 1002},
      {"ping over 125 bytes", RawSide::frame(0x89, std::string(126, 'p')), 1002},
      {"fragmented ping", RawSide::frame(0x09, "p"), 1002},
      {"unknown opcode", RawSide::frame(0x83, "x"), 1002},
      {"over 2 MiB in fragments", RawSide::frame(0x02, mib) + RawSide::frame(0x80, mib + "!"), 1009},
  };
  for (const auto& cs : cases) {
    auto [ta, tb] = openRoom(*wa, *wb, to);
    ASSERT_FALSE(ta.empty()) << cs.what;
    auto ra = RawSide::connect(ep, ta);
    auto rb = WsClient::connect(ep, tb);
    ASSERT_TRUE(ra && rb) << cs.what;
    ASSERT_TRUE(ra->next()) << cs.what;  // "ready"
    ASSERT_TRUE(ra->send(cs.bytes)) << cs.what;
    std::optional<RawSide::Frame> f;
    while ((f = ra->next()) && f->op != 8) {
    }
    ASSERT_TRUE(f) << cs.what;
    EXPECT_EQ(f->code(), cs.code) << cs.what;
    EXPECT_TRUE(rb->waitClosed(10s)) << cs.what;
  }
  // Binary before the partner is in breaks the room's protocol.
  auto [ta, tb] = openRoom(*wa, *wb, to);
  auto ra = RawSide::connect(ep, ta);
  ASSERT_TRUE(ra);
  ASSERT_TRUE(ra->send(RawSide::frame(0x82, "early")));
  auto f = ra->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->op, 8);
  EXPECT_EQ(f->code(), 1008);
  int status = 0;
  EXPECT_FALSE(WsClient::connect(ep, tb, &status));  // the room is gone
  EXPECT_EQ(status, 404);
}

TEST_P(MeshTest, RelayRooms) {
  startService();
  threeDevices();
  auto wa = session(a, account);
  auto wb = session(b, account);
  ASSERT_TRUE(wa && wb);
  wa->sendJson({{"t", "relay"}, {"rid", "1"}, {"to", c.id}});  // another account's device
  EXPECT_FALSE(wa->nextOfType("reply").value("ok", false));
  wa->sendJson({{"t", "relay"}, {"rid", "2"}, {"to", b.id}});
  auto made = wa->nextOfType("reply");
  ASSERT_EQ(made.value("ok", false), true) << made;
  auto invite = wb->nextOfType("relay");
  ASSERT_TRUE(invite.is_object());
  EXPECT_EQ(invite["from"], a.id);
  EXPECT_EQ(invite["id"], made["id"]);
  std::string room = made["id"];

  auto ra = WsClient::connect(ep, "/v1/relay?room=" + room + "&t=" + made["token"].get<std::string>());
  ASSERT_TRUE(ra);
  EXPECT_FALSE(ra->next(200ms));  // not before both are in
  auto rb = WsClient::connect(ep, "/v1/relay?room=" + room + "&t=" + invite["token"].get<std::string>());
  ASSERT_TRUE(rb);
  for (auto* r : {ra.get(), rb.get()}) {
    auto m = r->next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "ready");
    EXPECT_FALSE(m->binary);
  }
  // A third joiner with either token is refused.
  int status = 0;
  EXPECT_FALSE(WsClient::connect(ep, "/v1/relay?room=" + room + "&t=" + made["token"].get<std::string>(), &status));
  EXPECT_EQ(status, 403);
  EXPECT_FALSE(WsClient::connect(ep, "/v1/relay?room=" + room + "&t=guess", &status));
  EXPECT_EQ(status, 404);

  // Binary messages cross unchanged, both ways, up to 2 MiB.
  std::string big = crypto::randomBytes(2 << 20), small = crypto::randomBytes(100);
  ASSERT_TRUE(ra->send(big, true));
  ASSERT_TRUE(rb->send(small, true));
  auto atB = rb->next(10s), atA = ra->next(10s);
  ASSERT_TRUE(atB && atA);
  EXPECT_TRUE(atB->binary && atA->binary);
  EXPECT_TRUE(atB->data == big);
  EXPECT_TRUE(atA->data == small);
  // The service reuses message buffers: shrinking and growing sizes in a row
  // arrive whole, in order, with nothing left over from an earlier message.
  std::vector<std::string> run;
  for (size_t n : {size_t(70'000), size_t(3), size_t(2 << 20), size_t(1), size_t(65'536), size_t(300'000)})
    run.push_back(crypto::randomBytes(n));
  for (const auto& m : run) ASSERT_TRUE(ra->send(m, true));
  for (const auto& m : run) {
    auto got = rb->next(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data.size(), m.size());
    EXPECT_TRUE(got->data == m);
  }
  {
    SCOPED_TRACE("frames as they come");
    roomsPassFramesOnHoweverTheyAreCut(ep, wa.get(), wb.get(), b.id);
  }
  {
    SCOPED_TRACE("broken frames");
    roomsCloseOnBrokenFrames(ep, wa.get(), wb.get(), b.id);
  }
  // One byte over the limit ends the room for both.
  ra->send(std::string((2 << 20) + 1, 'x'), true);
  EXPECT_TRUE(ra->waitClosed(10s));
  EXPECT_TRUE(rb->waitClosed(10s));
  // An account holds a bounded number of unpaired rooms; past it, "relay" is refused.
  int opened = 0;
  Json last;
  for (int i = 0; i <= ::qm::svc::kRoomsPerAccount; ++i) {
    wa->sendJson({{"t", "relay"}, {"rid", "r" + std::to_string(i)}, {"to", b.id}});
    last = wa->nextOfType("reply");
    if (!last.value("ok", false)) break;
    ++opened;
  }
  EXPECT_EQ(opened, ::qm::svc::kRoomsPerAccount);
  EXPECT_FALSE(last.value("err", "").empty()) << last;

  // The sessions carry on.
  wa->send("ping");
  bool pong = false;
  for (auto m = wa->next(); m && !pong; m = wa->next()) pong = m->data == "pong";
  EXPECT_TRUE(pong) << (wa->waitClosed(0ms) ? "a's session was closed" : "a's session is open");
}

TEST_P(MeshTest, OversizeMessagesAndSlowReadersAreCut) {
  startService();
  threeDevices();
  auto wa = session(a, account);
  auto wb = session(b, account);
  ASSERT_TRUE(wa && wb);
  // A session message over 256 KiB ends that session only.
  auto wc = session(c, other);
  ASSERT_TRUE(wc);
  wc->sendJson({{"t", "signal"}, {"to", c.id}, {"data", std::string(300 * 1024, 'x')}});
  EXPECT_TRUE(wc->waitClosed(10s));

  // b stops reading; a keeps signalling. The service closes b rather than
  // queueing without end, and a sees b go offline.
  wb->pauseReading();
  std::string filler(200 * 1024, 'y');
  bool offline = false;
  for (int i = 0; i < 400 && !offline; ++i) {
    wa->sendJson({{"t", "signal"}, {"to", b.id}, {"data", filler}});
    if (i % 20 == 19) {
      auto d = wa->nextOfType("devices", 100ms);
      offline = d.is_object() && !deviceIn(d["devices"], b.id).value("online", false);
    }
  }
  if (!offline) {
    auto d = wa->nextOfType("devices", 5s);
    offline = d.is_object() && !deviceIn(d["devices"], b.id).value("online", false);
  }
  EXPECT_TRUE(offline);
  wa->send("ping");
  bool pong = false;
  for (auto m = wa->next(); m && !pong; m = wa->next()) pong = m->data == "pong";
  EXPECT_TRUE(pong) << (wa->waitClosed(0ms) ? "a's session was closed" : "a's session is open");
}

INSTANTIATE_TEST_SUITE_P(Storage, MeshTest, ::testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace qm::test::svc
