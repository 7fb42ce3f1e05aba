// Port mapping against a scripted gateway on loopback: a UDP responder that
// answers PCP and NAT-PMP requests as the case says, and a fake UPnP
// service. The mapper is pointed at it through its seams, so nothing here
// reaches the machine's real router. Routing tables and external addresses
// are tables of cases.
#include "core/connect/portmap.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/connect/udp.h"
#include "platform/crypto/crypto.h"
#include "tests/lab/fake_mediator.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

const IP kLoop = {127, 0, 0, 1};

// Two bytes, high byte first as on the wire: 443 gives 0x01 0xbb. Bits above the low 16 are
// dropped.
std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// High half first, so 7200 becomes 00 00 1c 20.
std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }
unsigned at16(std::string_view s, size_t i) {
  // The casts to uint8_t come first because char may be signed, and a byte above 0x7f would
  // otherwise turn negative and spoil the result. Both i and i + 1 must lie within s, as the index
  // is not checked.
  return static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1]);
}
uint32_t at32(std::string_view s, size_t i) { return at16(s, i) << 16 | at16(s, i + 2); }

// A PCP MAP answer to req: its nonce (unless another is given), protocol and
// internal port, the given result, lifetime, port and IPv4 address.
std::string pcpAnswer(std::string_view req, unsigned result, uint32_t lifetime, unsigned port, const IP& ext4,
                      std::string nonce = "") {
  // A PCP header of 24 bytes and a MAP body of 36. Bytes not set below stay zero.
  std::string r(60, '\0');
  r[0] = 2;
  // The reply bit 0x80 together with opcode 1, MAP.
  r[1] = static_cast<char>(0x81);
  r[3] = static_cast<char>(result);
  r.replace(4, 4, u32(lifetime));
  r.replace(24, 16, req.substr(24, 16));  // nonce, protocol, reserved, internal port
  if (!nonce.empty()) r.replace(24, 12, nonce);
  r.replace(42, 2, u16(port));
  // The external address takes the last 16 bytes in IPv4-mapped form: zeros at 44 to 53, 0xff at
  // 54 and 55, and the IPv4 bytes from 56 on.
  r[54] = r[55] = static_cast<char>(0xff);
  for (int i = 0; i < 4; i++) r[56 + i] = static_cast<char>(ext4[i]);
  return r;
}
std::string natpmpAddress(const IP& ext4, unsigned result = 0) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  // Version, opcode 128, result, a clock value of 1000 and the address make 12 bytes.
  std::string r = std::string("\0\x80", 2) + u16(result) + u32(1000);
  for (uint8_t b : ext4) r.push_back(static_cast<char>(b));
  return r;
}
std::string natpmpAnswer(std::string_view req, unsigned result, unsigned port, uint32_t lifetime) {
  // The reply opcode is the request's plus 128: 129 for UDP, 130 for TCP. The internal port is
  // copied from bytes 4 and 5 of the request, and the whole reply is 16 bytes long.
  return std::string(1, 0) + std::string(1, static_cast<char>(128 + req[1])) + u16(result) + u32(1000) +
         std::string(req.substr(4, 2)) + u16(port) + u32(lifetime);
}
bool isPCP(std::string_view q) { return q.size() == 60 && q[0] == 2; }
// Version and length together tell the requests apart. The 2-byte NAT-PMP address request matches
// neither this nor isPCP, so scripts test for its size.
bool isNATPMPMap(std::string_view q) { return q.size() == 12 && q[0] == 0; }

// The gateway: a UDP socket on loopback whose answers come from script
// (nothing when it returns ""). Every request is kept.
class Gateway {
public:
  using Script = std::function<std::string(std::string_view request)>;
  // Binds to port 0 and reads back the port the kernel chose, so several gateways can live side by
  // side.
  explicit Gateway(Script s) : script_(std::move(s)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the socket as soon as it runs.
    t_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed; closing first would let serve() poll a
  // descriptor that is no longer its own. The flag is noticed after one poll, about 20 ms at most
  // when idle.
  ~Gateway() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy, so a test can loop over it while more requests arrive.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  // Takes effect from the next request. A request being answered at that moment keeps the old
  // script, as serve() holds the same lock.
  void setScript(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string req(buf, n), ans;
      {
        std::lock_guard lk(mu_);
        // Stored before the answer is sent, so whoever has the answer will also find the request
        // in requests().
        reqs_.push_back(req);
        ans = script_(req);
      }
      // An empty answer sends nothing, and the client sees a silent router.
      if (!ans.empty()) ::sendto(fd_, ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Script script_;
  std::vector<std::string> reqs_;
  std::thread t_;
};

// A UDP port on loopback where nothing listens: the kernel refuses it.
int closedPort() {
  // Binding and closing finds a port that was free a moment ago. The number is still in `a` after
  // the close.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

SockAddr gwAddr(int port) { return *SockAddr::fromIPPort("127.0.0.1", static_cast<uint16_t>(port)); }

// A UPnP service that records its calls and refuses what refuse says.
class FakeIGD : public igdClient {
public:
  std::string ext = "203.0.113.20";
  // Decides from the external port and the lease, so a test can refuse one port, timed leases or
  // both. By default every mapping is accepted.
  std::function<bool(int extPort, int lease)> refuse = [](int, int) { return false; };
  Status AddPortMappingCtx(const Context&, const std::string& remote, int extPort, const std::string& proto,
                           int intPort, const std::string& client, bool enabled, const std::string& desc,
                           int lease) override {
    std::lock_guard lk(mu);
    // Logged before the decision, so refused attempts appear in the log too. An empty remote host
    // is written as "*".
    calls.push_back(fmt::format("add {} {} {} {} {} {} {} {}", remote.empty() ? "*" : remote, extPort, proto, intPort,
                                client, enabled, desc, lease));
    if (refuse(extPort, lease)) return fail("AddPortMapping: ConflictInMappingEntry (718)");
    return ok();
  }
  Status DeletePortMappingCtx(const Context&, const std::string& remote, int extPort,
                              const std::string& proto) override {
    std::lock_guard lk(mu);
    calls.push_back(fmt::format("delete {} {} {}", remote.empty() ? "*" : remote, extPort, proto));
    return ok();
  }
  Result<std::string> GetExternalIPAddressCtx(const Context&) override { return ext; }
  std::vector<std::string> log() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Guards calls, which the mapper may append to from another thread than the one that reads
  // log().
  std::mutex mu;
  std::vector<std::string> calls;
};

// A mapper aimed at the gateway on loopback, with UDP port 40000, TCP port
// tcp (0: none) and what STUN sees.
struct Rig {
  // Kept as members so that a test can alter them and build another portMapper from them.
  PortMapOptions opt;
  portMapHost host;
  std::shared_ptr<FakeIGD> igd;  // found by UPnP search when set
  // Counts UPnP searches, which shows whether the mapper got as far as UPnP and whether a renewal
  // searched again.
  std::atomic<int> searches{0};
  std::unique_ptr<portMapper> pm;

  Rig(int gwPort, int tcp = 0, std::string stun = "") {
    opt.gateway = [] { return kLoop; };
    opt.localToward = [](const IP&) { return kLoop; };
    opt.gatewayPort = gwPort;
    // Holds `this` and reads igd at the time of the search, so a test may set igd after building
    // the Rig but before the refresh.
    opt.findIGD = [this](const Context&, const IP&) {
      searches++;
      return igd ? std::vector<igdPtr>{igd} : std::vector<igdPtr>{};
    };
    host.udpPort = [] { return 40000; };
    host.tcpPort = [tcp] { return tcp; };
    host.public4 = [stun](const Context&) { return stun; };
    pm = std::make_unique<portMapper>(host, opt);
  }
};

TEST(PortMapWire, RequestsAreLaidOutByteForByte) {
  // Twelve bytes, the length of a PCP nonce, in distinct letters so that a shifted copy would not
  // match.
  std::string nonce = "ABCDEFGHIJKL";
  std::string p = pcpRequest({192, 168, 1, 20}, "tcp", 47781, 443, 7200, nonce);
  // In order: version 2, opcode 1, lifetime, the client address in mapped form, nonce, protocol 6
  // for TCP, internal port 47781, suggested port 443, and a mapped all-zero address where no
  // external address is suggested.
  std::string want = std::string("\x02\x01\x00\x00", 4) + u32(7200) + std::string(10, '\0') + "\xff\xff" +
                     std::string("\xc0\xa8\x01\x14", 4) + nonce + std::string("\x06\0\0\0", 4) + u16(47781) +
                     u16(443) + std::string(10, '\0') + "\xff\xff" + std::string(4, '\0');
  EXPECT_EQ(p, want);
  // Byte 36 follows the 24-byte header and the 12-byte nonce. It holds the protocol, 17 for UDP.
  EXPECT_EQ(pcpRequest({192, 168, 1, 20}, "udp", 1, 2, 0, nonce)[36], 17);
  EXPECT_EQ(natpmpRequest("udp", 47782, 47782, 7200), std::string("\0\x01\0\0", 4) + u16(47782) + u16(47782) + u32(7200));
  // Opcode 2 is TCP. With external port 0 and lifetime 0 the last six bytes are zero, which is how
  // NAT-PMP asks for a mapping to be deleted.
  EXPECT_EQ(natpmpRequest("tcp", 47781, 0, 0), std::string("\0\x02\0\0", 4) + u16(47781) + std::string(6, '\0'));
}

TEST(PortMapWire, RepliesAreCheckedAsTheFormatsSay) {
  std::string nonce(12, 'n');
  std::string req = pcpRequest(kLoop, "udp", 40000, 40000, 7200, nonce);
  std::string good = pcpAnswer(req, 0, 3600, 41000, {203, 0, 113, 5});
  // Each bad reply differs from the good one in what its name says. The echoed request has the
  // right size and version and fails only for lack of the reply bit.
  struct Case {
    const char* name;
    std::string reply;
    std::string err;  // "" for a grant
  } cases[] = {
      {"grant", good, ""},
      {"short", good.substr(0, 59), "pcp: not supported"},
      {"NAT-PMP's unsupported version", std::string("\0\x81\0\x01", 4) + u32(5), "pcp: not supported"},
      {"request echoed", req, "pcp: not supported"},
      {"refused", pcpAnswer(req, 2, 0, 0, {0, 0, 0, 0}), "pcp: result 2"},
      {"other nonce", pcpAnswer(req, 0, 3600, 41000, {203, 0, 113, 5}, std::string(12, 'x')), "pcp: nonce mismatch"},
      {"port 0", pcpAnswer(req, 0, 3600, 0, {203, 0, 113, 5}), "pcp: bad reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal also carries port 0, yet "pcp: result 2" is expected. The result code must
    // therefore be looked at before the port, or the router's reason would be lost.
    auto g = parsePCPReply(c.reply, nonce);
    if (c.err.empty()) {
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(g->extPort, 41000);
      EXPECT_EQ(g->lifetime, 3600u);
      EXPECT_EQ(ipString(ipv4Bytes(g->extIP)), "203.0.113.5");
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), c.err);
    }
  }

  auto a = parseNATPMPAddress(natpmpAddress({198, 51, 100, 9}));
  ASSERT_TRUE(a);
  EXPECT_EQ(ipString(*a), "198.51.100.9");
  // Three address replies to turn down: result code 3, one byte short of 12, and version 2 instead
  // of 0.
  for (std::string bad : {natpmpAddress({1, 2, 3, 4}, 3), natpmpAddress({1, 2, 3, 4}).substr(0, 11),
                          std::string("\x02\x80", 2) + std::string(10, '\0')})
    EXPECT_EQ(parseNATPMPAddress(bad).error().message(), "nat-pmp: not supported");

  std::string mreq = natpmpRequest("tcp", 47781, 443, 7200);
  // The second argument is the opcode that was asked. The reply carries 130, which fits 2 for TCP;
  // the same bytes checked against 1 are a bad reply.
  auto m = parseNATPMPMap(natpmpAnswer(mreq, 0, 8443, 600), 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->extPort, 8443);
  EXPECT_EQ(m->lifetime, 600u);
  EXPECT_EQ(parseNATPMPMap(natpmpAnswer(mreq, 0, 8443, 600), 1).error().message(), "nat-pmp: bad reply");
  EXPECT_EQ(parseNATPMPMap(natpmpAnswer(mreq, 0, 8443, 600).substr(0, 15), 2).error().message(), "nat-pmp: bad reply");
  EXPECT_EQ(parseNATPMPMap(natpmpAnswer(mreq, 0, 0, 600), 2).error().message(), "nat-pmp: bad reply");
  // Port 0 comes with the refusal here too, and again the result code is what gets reported.
  EXPECT_EQ(parseNATPMPMap(natpmpAnswer(mreq, 2, 0, 0), 2).error().message(), "nat-pmp: result 2");
}

TEST(PortMapGateway, DefaultGatewayFromRouteTables) {
  // The layout of the Linux route table. Addresses are hex with the bytes reversed: 0101A8C0 reads
  // backwards as C0 A8 01 01, which is 192.168.1.1.
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string table;
    const char* gw;  // null: none
  } cases[] = {
      {"one default route", std::string(header) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"subnet routes first",
       std::string(header) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                             "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"a direct default route is skipped",
       std::string(header) + "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                             "eth0\t00000000\t FE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.254"},
      {"a gateway that is not 4 bytes is skipped",
       std::string(header) + "eth0\t00000000\t0101A8\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                             "eth1\t00000000\tzz01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                             "eth2\t00000000\t010011AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "172.17.0.1"},
      {"default destination but not mask 0",
       std::string(header) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", nullptr},
      {"too few fields", "eth0 00000000 0101A8C0 0003 0 0 100\n", nullptr},
      {"header only", header, nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = defaultGateway(c.table);
    // A route counts when its destination and mask are zero and its gateway is a valid nonzero
    // address. Rows that fall short are skipped, so a later row can still supply the gateway.
    if (!c.gw) {
      EXPECT_FALSE(gw) << ipString(*gw);
      continue;
    }
    ASSERT_TRUE(gw);
    EXPECT_EQ(ipString(*gw), c.gw);
  }
}

TEST(PortMapGateway, UsableExternalAddresses) {
  struct Case {
    const char* ip;
    bool usable;
  } cases[] = {
      {"203.0.113.9", true},   {"198.51.100.7", true},  {"8.8.8.8", true},        {"100.63.255.255", true},
      {"100.128.0.1", true},   {"172.32.0.1", true},    {"2001:db8::1", true},    {"::ffff:203.0.113.9", true},
      {"0.0.0.0", false},      {"127.0.0.1", false},    {"10.1.2.3", false},      {"172.16.0.1", false},
      {"172.31.255.1", false}, {"192.168.0.1", false},  {"169.254.1.1", false},   {"100.64.3.4", false},
      {"100.127.255.1", false}, {"::ffff:100.64.3.4", false}, {"::", false},   {"::1", false},
      {"fd00::1", false},      {"fc12::1", false},      {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(usableExternal(parseIP(c.ip)), c.usable) << c.ip;
  EXPECT_FALSE(usableExternal(std::nullopt));
  // Three bytes form no address of either family, so the answer is no.
  EXPECT_FALSE(usableExternal(IP{1, 2, 3}));
}

TEST(PortMapGateway, ExchangeRetriesThenGivesUpOrFailsAtOnce) {
  // Silence: sends at 0, 250 and 750 ms, "no reply" at 1.75 s.
  Gateway silent([](std::string_view) { return ""; });
  auto t0 = Clock::now();
  auto r = exchange(Context::background(), gwAddr(silent.port()), "hello");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no reply");
  // The lower bound lies a little under the nominal 1.75 s (250 + 500 + 1000 ms) to allow for
  // timer rounding.
  EXPECT_GE(took, 1700ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(silent.requests().size(), 3u);

  // An answer to the second send.
  int n = 0;
  // The first request gets silence and the second, sent 250 ms later, gets the answer, so success
  // here proves that a resend took place.
  Gateway late([&](std::string_view q) { return ++n == 2 ? "re:" + std::string(q) : ""; });
  r = exchange(Context::background(), gwAddr(late.port()), "hello");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "re:hello");

  // A closed port is refused at once.
  t0 = Clock::now();
  r = exchange(Context::background(), gwAddr(closedPort()), "hello");
  EXPECT_FALSE(r);
  // Below 250 ms, the time of the second send, so the refusal must have ended the exchange after
  // the first one.
  EXPECT_LT(Clock::now() - t0, 200ms);

  // An ended context ends the wait.
  Context ctx = Context::background().withCancel();
  // The thread holds a copy of the context. Copies share their state, so cancelling this one ends
  // the wait below.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  t0 = Clock::now();
  r = exchange(ctx, gwAddr(silent.port()), "hello");
  canceller.join();
  EXPECT_FALSE(r);
  // The cancel comes at 100 ms. Had it been ignored, the silent gateway would have held the call
  // for 1.75 s.
  EXPECT_LT(Clock::now() - t0, 400ms);
}

// A gateway that speaks PCP, NAT-PMP or both, granting ext for every request.
Gateway::Script router(bool pcp, bool natpmp, IP ext, unsigned port = 0, uint32_t lifetime = 7200) {
  // Captures by copy, since the script outlives this call. A port of 0 means the router grants
  // whatever port was asked for, and any other value is granted regardless of the request.
  return [=](std::string_view q) -> std::string {
    if (isPCP(q)) {
      if (pcp) return pcpAnswer(q, 0, lifetime, port ? port : at16(q, 42), ext);
      // A router that knows only NAT-PMP turns PCP down with its version error, so the mapper can
      // move on without sitting out the timeout. One that speaks neither stays silent.
      return natpmp ? std::string("\0\x81\0\x01", 4) + u32(5) : "";  // unsupported version
    }
    if (!natpmp) return "";
    // Two bytes is the request for the external address. NAT-PMP needs it separately because its
    // mapping reply carries no address.
    if (q.size() == 2) return natpmpAddress(ext);
    if (isNATPMPMap(q)) return natpmpAnswer(q, 0, port ? port : at16(q, 6), lifetime);
    return "";
  };
}

TEST(PortMapper, EachMethodMapsBothPorts) {
  struct Case {
    const char* name;
    bool pcp, natpmp, upnp;
    const char* status;
  } cases[] = {
      {"pcp", true, true, false, "pcp"},
      {"nat-pmp only", false, true, false, "nat-pmp"},
      {"upnp only", false, false, true, "upnp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A router without PCP and NAT-PMP closes the port, so those fail at once.
    std::unique_ptr<Gateway> gw;
    if (c.pcp || c.natpmp) gw = std::make_unique<Gateway>(router(c.pcp, c.natpmp, {203, 0, 113, 20}));
    // The STUN address equals the one the router gives out, so the double NAT check does not drop
    // the mappings.
    Rig rig(gw ? gw->port() : closedPort(), 47781, "203.0.113.20");
    if (c.upnp) rig.igd = std::make_shared<FakeIGD>();
    rig.pm->refresh(Context::background());
    EXPECT_EQ(rig.pm->Status(), c.status);
    EXPECT_EQ(rig.pm->external("udp"), "203.0.113.20:40000");
    // TCP asks for 443 first; every router here grants it.
    EXPECT_EQ(rig.pm->external("tcp"), "203.0.113.20:443");
    if (c.upnp) {
      // Pins the order as well: UDP first, then TCP, each with a lease of 7200 s.
      EXPECT_EQ(rig.igd->log(), (std::vector<std::string>{"add * 40000 UDP 40000 127.0.0.1 true Quillmere 7200",
                                                          "add * 443 TCP 47781 127.0.0.1 true Quillmere 7200"}));
    }
  }
}

TEST(PortMapper, UPnPFallsBackTo443ThenTheLANPortAndToLease0) {
  Rig rig(closedPort(), 47781, "");
  rig.igd = std::make_shared<FakeIGD>();
  // Refuses every timed lease and also port 443 with any lease. Each external port is thus tried
  // with 7200 and then 0, and TCP moves from 443 to its own port 47781 after two refusals, six
  // calls in all.
  rig.igd->refuse = [](int ext, int lease) { return ext == 443 || lease != 0; };
  rig.pm->refresh(Context::background());
  EXPECT_EQ(rig.pm->Status(), "upnp");
  EXPECT_EQ(rig.pm->external("tcp"), "203.0.113.20:47781");
  EXPECT_EQ(rig.igd->log(), (std::vector<std::string>{
                                "add * 40000 UDP 40000 127.0.0.1 true Quillmere 7200",
                                "add * 40000 UDP 40000 127.0.0.1 true Quillmere 0",
                                "add * 443 TCP 47781 127.0.0.1 true Quillmere 7200",
                                "add * 443 TCP 47781 127.0.0.1 true Quillmere 0",
                                "add * 47781 TCP 47781 127.0.0.1 true Quillmere 7200",
                                "add * 47781 TCP 47781 127.0.0.1 true Quillmere 0",
                            }));
  // A renewal goes to the same service without a new search.
  int searched = rig.searches;
  rig.pm->refresh(Context::background());
  // The second refresh must use the service found by the first, so the search count stays put.
  EXPECT_EQ(rig.searches.load(), searched);
  EXPECT_EQ(rig.pm->external("tcp"), "203.0.113.20:47781");
}

TEST(PortMapper, RefusalsAndJunkFallThroughToTheNextMethod) {
  struct Case {
    const char* name;
    Gateway::Script script;
    const char* pcpErr;
    const char* natpmpErr;  // null: NAT-PMP grants
  } cases[] = {
      {"NAT-PMP router", router(false, true, {203, 0, 113, 20}), "pcp: not supported", nullptr},
      {"both refuse",
       [](std::string_view q) -> std::string {
         if (isPCP(q)) return pcpAnswer(q, 2, 0, 0, {0, 0, 0, 0});
         // The address request succeeds, so the refusal comes from the mapping step and carries
         // its own result code.
         if (q.size() == 2) return natpmpAddress({203, 0, 113, 20});
         return natpmpAnswer(q, 2, 0, 0);
       },
       "pcp: result 2", "nat-pmp: result 2"},
      {"junk", [](std::string_view) { return std::string("\x17\x03\x03junk"); }, "pcp: not supported",
       "nat-pmp: not supported"},
      {"junk mapping reply",
       [](std::string_view q) -> std::string {
         if (isPCP(q)) return pcpAnswer(q, 0, 7200, 40000, {203, 0, 113, 20}, "another nonce");
         if (q.size() == 2) return natpmpAddress({203, 0, 113, 20});
         // The right length for a mapping reply, but neither the version nor the opcode fits, so
         // it is a bad reply and not a refusal.
         return std::string(16, '\x01');
       },
       "pcp: nonce mismatch", "nat-pmp: bad reply"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw(c.script);
    // Both protocols are first called directly to check their messages, which the mapper's status
    // does not show. The same gateway then serves a full refresh.
    auto p = pcpMap(Context::background(), gwAddr(gw.port()), kLoop, "udp", 40000, 40000, 7200, nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.pcpErr);
    auto n = natpmpMap(Context::background(), gwAddr(gw.port()), "udp", 40000, 40000, 7200);
    if (c.natpmpErr) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), c.natpmpErr);
    } else {
      ASSERT_TRUE(n) << n.error().message();
    }
    Rig rig(gw.port(), 0, "");
    rig.pm->refresh(Context::background());
    // The Rig has no UPnP service, so when both protocols fail nothing is left and the status says
    // so.
    EXPECT_EQ(rig.pm->Status(), c.natpmpErr ? "no port mapping on this router" : "nat-pmp");
    EXPECT_EQ(rig.searches.load(), c.natpmpErr ? 1 : 0) << "UPnP is the last resort";
  }
}

TEST(PortMapper, NoGatewayAndNoRouter) {
  Rig rig(closedPort());
  // The Rig's own mapper was built with the old options, so a second one is made from the changed
  // ones.
  rig.opt.gateway = [] { return std::optional<IP>(); };
  portMapper none(rig.host, rig.opt);
  none.refresh(Context::background());
  EXPECT_EQ(none.Status(), "no gateway");

  // A silent router: PCP and NAT-PMP each wait 1.75 s, then UPnP finds nothing.
  Gateway silent([](std::string_view) { return ""; });
  Rig quiet(silent.port());
  auto t0 = Clock::now();
  quiet.pm->refresh(Context::background());
  // Two waits of 1.75 s, one per protocol, one after the other.
  EXPECT_GE(Clock::now() - t0, 3500ms);
  EXPECT_EQ(quiet.pm->Status(), "no port mapping on this router");
  EXPECT_EQ(quiet.pm->external("udp"), "");
}

TEST(PortMapper, RenewalKeepsThePortAndTheNonce) {
  // This router grants 41000 whatever is asked, so the port named in the second request shows
  // whether the mapper remembered the grant.
  Gateway gw(router(true, true, {203, 0, 113, 20}, 41000));
  Rig rig(gw.port(), 47781, "203.0.113.20");
  rig.pm->refresh(Context::background());
  ASSERT_EQ(rig.pm->external("udp"), "203.0.113.20:41000");
  rig.pm->refresh(Context::background());
  std::vector<std::string> udp;
  for (auto& q : gw.requests())
    if (isPCP(q) && q[36] == 17) udp.push_back(q);
  // One request per refresh. Filtering on protocol byte 17 leaves out the TCP mapping, which goes
  // through the same gateway.
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(at16(udp[0], 42), 40000u) << "a new UDP mapping asks for its own port";
  EXPECT_EQ(at16(udp[1], 42), 41000u) << "a renewal asks for the granted port";
  EXPECT_EQ(udp[0].substr(24, 12), udp[1].substr(24, 12)) << "and keeps the nonce";

  // NAT-PMP renews with NAT-PMP, asking for the granted port.
  Gateway nat(router(false, true, {203, 0, 113, 20}, 41001));
  // TCP port 0 means no TCP mapping, which leaves one mapping request per refresh to look at.
  Rig r2(nat.port(), 0, "203.0.113.20");
  r2.pm->refresh(Context::background());
  r2.pm->refresh(Context::background());
  std::vector<std::string> maps;
  for (auto& q : nat.requests())
    if (isNATPMPMap(q)) maps.push_back(q);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(at16(maps[1], 6), 41001u);
  size_t pcps = 0;
  // The single PCP request comes from the first refresh, before the mapper knew that this router
  // only speaks NAT-PMP.
  for (auto& q : nat.requests()) pcps += isPCP(q);
  EXPECT_EQ(pcps, 1u) << "a NAT-PMP mapping is not asked of PCP again";
  EXPECT_EQ(r2.pm->Status(), "nat-pmp");
}

TEST(PortMapper, TheLoopRenewsAtHalfTheLifetimeAndAPokeWakesIt) {
  Gateway gw(router(true, false, {203, 0, 113, 20}, 0, 2));  // 2 s leases
  Rig rig(gw.port(), 0, "203.0.113.20");
  // Below the 1 s that is half of the 2 s lease, so the lease and not the minimum wait sets the
  // pace. The idle wait of an hour keeps idle refreshes out of the test.
  rig.opt.minWait = 300ms;
  rig.opt.idleWait = 1h;
  // Replaces the mapper the Rig built, since the waits were changed after that.
  rig.pm = std::make_unique<portMapper>(rig.host, rig.opt);
  auto count = [&] {
    size_t n = 0;
    // Counts requests for a mapping. A lifetime of 0 marks a deletion and is left out.
    for (auto& q : gw.requests()) n += isPCP(q) && at32(q, 4) != 0;
    return n;
  };
  rig.pm->start(Context::background());
  ASSERT_TRUE(test::waitFor([&] { return count() >= 1; }, 3s));
  auto t0 = Clock::now();
  ASSERT_TRUE(test::waitFor([&] { return count() >= 2; }, 3s));
  auto took = Clock::now() - t0;
  // The renewal is due after 1 s. The margins allow for the polling of waitFor and for scheduling.
  EXPECT_GT(took, 700ms);
  EXPECT_LT(took, 1600ms);
  EXPECT_EQ(rig.pm->Status(), "pcp");

  // Two-hour leases: the next refresh is 20 minutes away, unless poked.
  gw.setScript(router(true, false, {203, 0, 113, 20}, 0, 7200));
  // The third request is still the renewal of a 2 s lease. Its answer brings the two-hour lease,
  // and only then does the long wait begin.
  ASSERT_TRUE(test::waitFor([&] { return count() >= 3; }, 3s));
  std::this_thread::sleep_for(300ms);
  // Under the old lease the next renewal would come about 1 s later, so this catches requests that
  // follow at once; the poke below then has to cause the fourth.
  EXPECT_EQ(count(), 3u);
  rig.pm->poke();
  EXPECT_TRUE(test::waitFor([&] { return count() >= 4; }, 1s));
  rig.pm->close();
}

TEST(PortMapper, DoubleNATDropsTheMappingsAndDeletesThem) {
  struct Case {
    const char* name;
    IP ext;
    const char* stun;
    const char* status;
  } cases[] = {
      {"carrier NAT", {100, 64, 3, 4}, "", "double NAT (pcp gave 100.64.3.4)"},
      {"private", {192, 168, 7, 1}, "203.0.113.9", "double NAT (pcp gave 192.168.7.1)"},
      {"STUN sees another", {198, 51, 100, 7}, "203.0.113.9", "double NAT (router says 198.51.100.7, STUN sees 203.0.113.9)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two addresses are given away by their range, whatever STUN says. The third is a
    // normal public address and is caught only because STUN sees a different one.
    Gateway gw(router(true, true, c.ext));
    Rig rig(gw.port(), 47781, c.stun);
    rig.pm->refresh(Context::background());
    EXPECT_EQ(rig.pm->Status(), c.status);
    EXPECT_EQ(rig.pm->external("udp"), "");
    EXPECT_EQ(rig.pm->external("tcp"), "");
    // Every mapping the router granted is deleted with its own nonce.
    auto deleted = [&] {
      // The keys are 13 bytes from offset 24, the nonce plus the protocol byte, so a deletion must
      // match its grant in both. A nonzero lifetime marks a request for a mapping.
      std::vector<std::string> grants, deletes;
      for (auto& q : gw.requests())
        if (isPCP(q)) (at32(q, 4) ? grants : deletes).push_back(q.substr(24, 13));
      // Sorted because the deletions need not go out in the order of the grants.
      std::sort(grants.begin(), grants.end());
      std::sort(deletes.begin(), deletes.end());
      // Without the first condition, two empty lists would count as a match before any request had
      // arrived.
      return !grants.empty() && grants == deletes;
    };
    EXPECT_TRUE(test::waitFor(deleted, 3s));
  }
}

TEST(PortMapper, CloseDeletesEveryMappingAndEndsTheLoop) {
  Gateway gw(router(true, true, {203, 0, 113, 20}));
  Rig rig(gw.port(), 47781, "203.0.113.20");
  rig.pm->start(Context::background());
  ASSERT_TRUE(test::waitFor([&] { return !rig.pm->external("tcp").empty(); }, 3s));
  rig.pm->close();
  size_t deletes = 0;
  for (auto& q : gw.requests()) deletes += isPCP(q) && at32(q, 4) == 0;
  // One for UDP and one for TCP, both already received by the gateway when close() returns.
  EXPECT_EQ(deletes, 2u);
  EXPECT_EQ(rig.pm->external("udp"), "");

  // With the router gone, close still returns: the deletions give up
  // after 1.75 s, in parallel.
  Gateway gw2(router(true, true, {203, 0, 113, 20}));
  Rig gone(gw2.port(), 47781, "203.0.113.20");
  gone.pm->start(Context::background());
  ASSERT_TRUE(test::waitFor([&] { return !gone.pm->external("tcp").empty(); }, 3s));
  gw2.setScript([](std::string_view) { return ""; });
  auto t0 = Clock::now();
  gone.pm->close();
  // One after the other, the two deletions would take 3.5 s, so this limit holds only if they run
  // side by side.
  EXPECT_LT(Clock::now() - t0, 2500ms);
}

TEST(PortMapper, GatherOffersTheMappedAddresses) {
  Gateway gw(router(true, true, {203, 0, 113, 20}, 41000));
  test::FakeNode node;
  UdpOptions o;
  o.AnyPorts = true;
  // No resolved hosts here and no interfaces below, so the candidates from gather() can come only
  // from the port mapper.
  o.resolve = [](const Context&, const std::string&, bool) { return std::vector<IP>{}; };
  o.interfaces = [] { return Result<std::vector<IPNet>>(std::vector<IPNet>{}); };
  o.lanPort = [] { return 47781; };
  o.PortMap = true;
  o.portMap.gateway = [] { return kLoop; };
  o.portMap.localToward = [](const IP&) { return kLoop; };
  o.portMap.gatewayPort = gw.port();
  o.portMap.findIGD = [](const Context&, const IP&) { return std::vector<igdPtr>{}; };
  auto u = startUDP(node, o);
  ASSERT_TRUE(u) << u.error().message();
  // The mapper works in the background after startUDP returns, so gather() has to wait until the
  // mappings exist.
  ASSERT_TRUE(test::waitFor([&] { return (*u)->portMapStatus() == "pcp"; }, 5s)) << (*u)->portMapStatus();
  auto [cands, ni] = (*u)->gather(Context::background());
  // Both candidates show port 41000 because this router grants it for every request, UDP and TCP
  // alike.
  EXPECT_EQ(cands, (std::vector<Cand>{{"203.0.113.20:41000", "map"}, {"203.0.113.20:41000", "tcpmap"}}));
  (*u)->close();
  size_t deletes = 0;
  for (auto& q : gw.requests()) deletes += isPCP(q) && at32(q, 4) == 0;
  EXPECT_EQ(deletes, 2u) << "closing the transport deletes the mappings";

  // Without PortMap (what udpOptions gives) no mapper runs.
  UdpOptions plain = udpOptions(EngineOptions{});
  EXPECT_FALSE(plain.PortMap);
  EngineOptions eo;
  // The device options switch mapping on by default, and NoPortMap in the engine options switches
  // it off again.
  EXPECT_TRUE(deviceUdpOptions(eo, nullptr).PortMap);
  eo.NoPortMap = true;
  EXPECT_FALSE(deviceUdpOptions(eo, nullptr).PortMap);
}

}  // namespace
}  // namespace qm
