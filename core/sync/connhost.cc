/*
 * Lets the connector and the hole puncher work on an Engine through small adapter classes that
 * forward their questions and dials to it. startEngineConnector copies the engine's relay switches
 * into the connector's options, gives the connector an EngineHost and hands back a Seam that stops
 * it. Punching and relay steps come from ConnectorExtras instead of the engine. The adapters hold
 * plain references to the engine, so it must outlive them. UDP calls first ask the engine for its
 * layer, which it no longer gives out once stopped.
 */
#include "core/sync/connhost.h"

#include <thread>

#include "platform/base/log.h"

namespace qm {

std::optional<UDPFacts> UdpLayer::facts() {
  UDPFacts f;
  f.NAT = u->natKind();
  f.NAT64 = u->hasNAT64();
  f.UDPPort = u->port();
  f.PortMap = u->portMapStatus();
  return f;
}

Result<std::shared_ptr<Layer>> startDeviceUDP(Engine& e) {
  // The LAN port goes in as a callback, not a number: each call asks the engine again and gives 0
  // when there is no LAN layer. It refers to e, so e must outlive the transport.
  auto u = startUDP(e, deviceUdpOptions(e.options(), [&e] { return e.lan() ? int(e.lan()->port()) : 0; }));
  if (!u) return fail(u.error());
  auto l = std::make_shared<UdpLayer>();
  l->u = std::move(*u);
  return std::shared_ptr<Layer>(l);
}

void closeSilentLinks(Engine& e, Duration timeout) {
  std::vector<std::thread> pings;
  // links() returns a copy of the table, so the pings run without the engine lock, which
  // deviceName has to take. With one thread per link the waits overlap: five silent links cost
  // about one timeout, not five.
  for (auto& [peer, l] : e.links())
    pings.emplace_back([&e, peer, l, timeout] {
      if (auto s = Engine::pingLink(*l, timeout); !s) {
        log::info("link to {} did not answer after the network change; closing it", e.deviceName(peer));
        (void)l->Close();
      }
    });
  // The threads use e by reference, and destroying a std::thread that is still joinable ends the
  // program, so they are joined before returning.
  for (auto& t : pings) t.join();
}

namespace {

// The connector's view of the engine. Holds the engine by reference: the
// engine stops the connector before it goes away.
class EngineHost final : public ConnectorHost {
public:
  EngineHost(Engine& e, ConnectorExtras x) : e_(e), x_(std::move(x)) {}

  std::string selfID() override { return e_.ID(); }
  bool idle() override { return e_.isStopped() || e_.isRemoved(); }
  std::vector<ConnPeer> devices() override {
    std::vector<ConnPeer> out;
    std::string self = e_.ID();
    for (const auto& d : e_.Devices())
      if (d.ID != self) out.push_back({d.ID, d.Name, d.Online});
    return out;
  }
  std::optional<Path> linkPath(const std::string& id) override {
    auto li = e_.link(id);
    if (!li) return std::nullopt;
    return li->link->Path();
  }
  void changed() override { e_.update(); }
  std::string fingerprint() override { return networkFingerprint(); }
  void checkLinks(Duration timeout) override { closeSilentLinks(e_, timeout); }

  bool lanRuns() override { return e_.lan() != nullptr; }
  std::string lanAddr(const std::string& id) override { return e_.lan() ? e_.lan()->lanAddr(id) : ""; }
  Status dialTCP(const std::string& address, const std::string& id, Duration timeout, const Context& ctx) override {
    return e_.dialTCP(address, id, timeout, ctx);
  }

  bool udpRuns() override { return udp() != nullptr; }
  std::string lastQUIC(const std::string& id, Duration within) override { return e_.lastQUICWithin(id, within); }
  Status dialQUIC(const std::string& address, const std::string& id, const Context& ctx) override {
    auto u = udp();
    if (!u) return fail("no UDP transport");
    return u->u->dialQUIC(u->u->transport(), address, id, ctx);
  }
  void forgetNAT() override {
    if (auto u = udp()) u->u->forgetNAT();
  }
  void pokePortMap() override {
    if (auto u = udp()) u->u->pokePortMap();
  }

  bool hasHub() override { return e_.getHub() != nullptr; }
  bool punchRuns() override { return bool(x_.punch); }
  bool offeredWithin(const std::string& id, Duration within) override {
    return x_.offeredWithin && x_.offeredWithin(id, within);
  }
  Status punch(const std::string& id, const Context& ctx) override {
    // With no extra set, the base class gives the answer; dialViaRelay and dialServiceRelay fall
    // back the same way.
    return x_.punch ? x_.punch(id, ctx) : ConnectorHost::punch(id, ctx);
  }
  std::vector<LinkPtr> relayCandidates(const std::string& id) override {
    return x_.relayCandidates ? x_.relayCandidates(id) : std::vector<LinkPtr>{};
  }
  Status dialViaRelay(const LinkPtr& via, const std::string& id, const Context& ctx) override {
    return x_.dialViaRelay ? x_.dialViaRelay(via, id, ctx) : ConnectorHost::dialViaRelay(via, id, ctx);
  }
  // Needs both the extra and a hub; dialServiceRelay itself does not look at the hub.
  bool serviceRelayRuns() override { return x_.dialServiceRelay && hasHub(); }
  Status dialServiceRelay(const std::string& id, const Context& ctx) override {
    return x_.dialServiceRelay ? x_.dialServiceRelay(id, ctx) : ConnectorHost::dialServiceRelay(id, ctx);
  }

private:
  // Null when the engine has no UDP layer, has stopped, or holds a layer of another type. Methods
  // that use the layer keep the pointer in a local, so the object lives through the call.
  std::shared_ptr<UdpLayer> udp() { return std::dynamic_pointer_cast<UdpLayer>(e_.udpLayer()); }

  Engine& e_;
  const ConnectorExtras x_;
};

class Seam final : public ConnectorSeam {
public:
  Seam(std::shared_ptr<connector> c, std::function<void()> onStop) : c_(std::move(c)), onStop_(std::move(onStop)) {}
  ~Seam() override { stop(); }
  void poke() override { c_->poke(); }
  void resetBackoff(const std::string& id) override { c_->resetPeer(id); }
  // The connector stops first, since its paths may use what onStop ends. Swapping the callback out
  // under mu_ leaves an empty one behind, so an explicit stop followed by the destructor's runs it
  // once.
  void stop() override {
    c_->stop();
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f.swap(onStop_);
    }
    if (f) f();
  }
  std::optional<ConnectorPeer> peerRecord(const std::string& id) override {
    auto s = c_->peek(id);
    if (!s) return std::nullopt;
    return ConnectorPeer{s->waiting, s->lastErr};
  }

private:
  std::shared_ptr<connector> c_;
  std::mutex mu_;
  std::function<void()> onStop_;  // guarded by mu_
};

class EnginePunchHost final : public udpPunchHost {
public:
  EnginePunchHost(Engine& e, udpNet& u) : udpPunchHost(u), e_(e) {}
  std::string selfID() override { return e_.ID(); }
  std::string deviceName(const std::string& id) override { return e_.deviceName(id); }
  bool linked(const std::string& id) override { return e_.hasDirectLink(id); }
  Status sendSignal(const std::string& to, const std::string& data) override {
    auto hub = e_.getHub();
    if (!hub) return fail("not connected to the service");
    return hub->Send(to, data);
  }
  Status dialTCP(const std::string& address, const std::string& peer, Duration timeout, const Context& ctx) override {
    return e_.dialTCP(address, peer, timeout, ctx);
  }

private:
  Engine& e_;
};

// The host lives as long as the puncher that uses it.
struct EnginePunch {
  // Must stay declared before p: members are built in order and destroyed in reverse, so the host
  // exists before the puncher gets its reference and outlasts it.
  EnginePunchHost host;
  puncher p;
  EnginePunch(Engine& e, udpNet& u, PunchOptions o) : host(e, u), p(host, std::move(o)) {}
};

}  // namespace

std::shared_ptr<ConnectorSeam> startEngineConnector(Engine& e, ConnectorExtras x) {
  ConnectorOptions o;
  o.ForceRelayOnly = e.options().ForceRelayOnly;
  o.NoPeerRelay = e.options().NoPeerRelay;
  o.NoServiceRelay = e.options().NoServiceRelay;
  // Runs after the engine's switches are copied, so it can override them.
  if (x.adjust) x.adjust(o);
  // Taken out before x is moved into the host, because the Seam has to own it.
  auto onStop = std::move(x.onStop);
  auto c = connector::newConnector(std::make_shared<EngineHost>(e, std::move(x)), std::move(o));
  c->start();
  return std::make_shared<Seam>(std::move(c), std::move(onStop));
}

std::shared_ptr<puncher> startEnginePuncher(Engine& e, udpNet& u) {
  PunchOptions o;
  o.NoBirthday = e.options().NoBirthday;
  o.ForceRelayOnly = e.options().ForceRelayOnly;
  auto holder = std::make_shared<EnginePunch>(e, u, std::move(o));
  // An aliasing pointer: it points at the puncher but owns the whole EnginePunch, so host and
  // puncher are freed together when the last copy goes.
  return std::shared_ptr<puncher>(holder, &holder->p);
}

}  // namespace qm
