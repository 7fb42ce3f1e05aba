// Several engines in one process, linked over TCP loopback with real TLS and
// yamux, for integration tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/connect/identity.h"
#include "core/connect/link.h"
#include "core/folder/folder.h"
#include "core/sync/engine.h"
#include "platform/io/tcp.h"
#include "tests/support/fixtures.h"

namespace qm::test {

struct Node {
  std::string name;
  std::string dataDir;
  std::shared_ptr<const Identity> id;
  std::shared_ptr<Engine> eng;

  Device device() const {
    Device d;
    d.ID = id->ID;
    d.Name = name;
    d.Pub = PubString(id->Pub);
    return d;
  }
  std::shared_ptr<FolderState> folder(const std::string& fid) { return eng->folder(fid); }
};

// Makes an engine (not started) with its own data directory under sb.
inline Node makeNode(const Sandbox& sb, const std::string& name,
                     const std::function<void(EngineTimings&)>& tune = {},
                     const std::function<void(EngineOptions&)>& options = {}) {
  Node n;
  n.name = name;
  n.dataDir = sb.sub("data-" + name);
  auto id = LoadIdentity(n.dataDir);
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  n.id = std::make_shared<const Identity>(std::move(*id));
  auto cfg = LoadConfig(n.dataDir, n.id->ID, [name]() -> Result<std::string> { return name; });
  EXPECT_TRUE(cfg);
  EngineOptions o;
  o.DataDir = n.dataDir;
  o.Identity = n.id;
  o.Config = std::make_shared<Config>(std::move(*cfg));
  o.LANPort = -1;
  o.UDPPort = -1;
  if (options) options(o);
  n.eng = Engine::NewEngine(std::move(o));
  if (tune) tune(n.eng->timings);
  return n;
}

// Every node trusts every other.
inline void shareAccount(std::vector<Node*> nodes) {
  std::vector<Device> devs;
  for (auto* n : nodes) devs.push_back(n->device());
  for (auto* n : nodes) n->eng->SetDevices(devs);
}

// Makes one TLS + yamux link between a (dialling) and b over TCP loopback and
// returns both ends without installing them.
inline std::pair<LinkPtr, LinkPtr> makeLinkPair(Node& a, Node& b, const std::string& kind = "lan") {
  auto ln = TcpListener::listen("127.0.0.1", 0);
  EXPECT_TRUE(ln);
  Result<std::shared_ptr<muxLink>> lb = fail("not run");
  std::thread acc([&] {
    auto c = (*ln)->accept();
    if (!c) return;
    std::string remote = (*c)->remoteAddr();
    lb = secureMux(*b.id, b.eng->trustFunc(), std::move(*c), false, "", kind, "", remote, "tcp");
  });
  std::string addr = "127.0.0.1:" + std::to_string((*ln)->port());
  auto c = dialTCP(addr, std::chrono::seconds(5));
  EXPECT_TRUE(c);
  auto la = secureMux(*a.id, a.eng->trustFunc(), std::move(*c), true, b.id->ID, kind, "", addr, "tcp");
  acc.join();
  EXPECT_TRUE(la) << (la ? "" : la.error().message());
  EXPECT_TRUE(lb) << (lb ? "" : lb.error().message());
  if (!la || !lb) return {nullptr, nullptr};
  return {*la, *lb};
}

// Links a and b and installs the link at both ends.
inline void link(Node& a, Node& b) {
  auto [la, lb] = makeLinkPair(a, b);
  ASSERT_TRUE(la && lb);
  std::thread t([&, lb = lb] { b.eng->addLink(lb); });
  a.eng->addLink(la);
  t.join();
}

}  // namespace qm::test
