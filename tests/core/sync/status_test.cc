#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>

#include "core/folder/folder.h"
#include "core/sync/engine.h"
#include "platform/base/file.h"
#include "platform/io/conn.h"
#include "tests/integration/engines.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Node;

// A device of the account with a real key pair and no engine.
Device deviceNamed(const test::Sandbox& sb, const std::string& name, std::shared_ptr<const Identity>* keep = nullptr) {
  auto id = LoadIdentity(sb.sub("keys-" + name));
  EXPECT_TRUE(id);
  Device d{id->ID, name, PubString(id->Pub)};
  if (keep) *keep = std::make_shared<const Identity>(std::move(*id));
  return d;
}

// A link with a chosen path whose streams go nowhere.
class FakeLink : public Link {
public:
  FakeLink(std::string peer, qm::Path path) : peer_(std::move(peer)), path_(std::move(path)) {}
  Result<ConnPtr> Open(const Context&) override {
    auto [a, b] = pipePair();
    std::lock_guard lk(mu_);
    far_.push_back(std::move(b));
    return std::move(a);
  }
  Result<ConnPtr> Accept(const Context&) override {
    done_->wait();
    return fail(errClosed);
  }
  Status Close() override {
    done_->fire();
    return ok();
  }
  std::shared_ptr<qm::Done> Done() const override { return done_; }
  std::string ID() const override { return "fake-" + peer_; }
  std::string Peer() const override { return peer_; }
  qm::Path Path() const override { return path_; }
  std::string Initiator() const override { return peer_; }

private:
  std::string peer_;
  qm::Path path_;
  std::mutex mu_;
  std::vector<ConnPtr> far_;
  std::shared_ptr<qm::Done> done_ = std::make_shared<qm::Done>();
};

// A connector that backs off from the devices it is told to.
class FakeConnector : public ConnectorSeam {
public:
  void poke() override {}
  void resetBackoff(const std::string&) override {}
  void stop() override {}
  std::optional<ConnectorPeer> peerRecord(const std::string& id) override {
    std::lock_guard lk(mu);
    auto it = records.find(id);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, ConnectorPeer> records;
};

std::map<std::string, PeerStatus> byName(const std::vector<PeerStatus>& v) {
  std::map<std::string, PeerStatus> m;
  for (const auto& p : v) m[p.Name] = p;
  return m;
}

TEST(SyncStatus, DeviceStates) {
  test::Sandbox sb;
  Node a = test::makeNode(sb, "alpha");
  Node b = test::makeNode(sb, "beta");
  auto conn = std::make_shared<FakeConnector>();
  a.eng->setConnector(conn);

  Device gamma = deviceNamed(sb, "gamma");  // relays for delta
  Device delta = deviceNamed(sb, "delta");
  Device eps = deviceNamed(sb, "epsilon");  // through the service's relay
  Device zeta = deviceNamed(sb, "zeta");    // online, backing off
  Device eta = deviceNamed(sb, "eta");      // online
  Device phone = deviceNamed(sb, "pocket");
  zeta.Online = eta.Online = true;
  zeta.LastSeen = 1700000000123;
  phone.Platform = "android";
  std::vector<Device> devs = {a.device(), b.device(), gamma, delta, eps, zeta, eta, phone};
  a.eng->SetDevices(devs);
  b.eng->SetDevices({a.device(), b.device()});
  {
    std::lock_guard lk(conn->mu);
    conn->records[zeta.ID] = {true, "no reply from 203.0.113.5:47782"};
    conn->records[eta.ID] = {false, "an older error"};
  }
  ASSERT_TRUE(a.eng->Start());
  ASSERT_TRUE(b.eng->Start());
  test::link(a, b);
  a.eng->addLink(std::make_shared<FakeLink>(delta.ID, qm::Path{"relay", gamma.ID, "", "relay"}));
  a.eng->addLink(std::make_shared<FakeLink>(eps.ID, qm::Path{"relay", "service", "", "relay"}));

  auto st = a.eng->PeerStatuses();
  std::vector<std::string> order;
  for (auto& p : st) order.push_back(p.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "beta", "delta", "epsilon", "eta", "gamma", "pocket", "zeta"}));
  auto m = byName(st);
  struct Want {
    std::string name, state, text, via, detail;
  } wants[] = {
      {"alpha", "this", "This computer", "", ""},
      {"beta", "lan", "Connected on this network", "", ""},
      {"delta", "relay", "Connected through gamma", "gamma", ""},
      {"epsilon", "relay", "Connected through the Quillmere relay", "Quillmere relay", ""},
      {"zeta", "waiting", "Waiting to reach zeta", "", "no reply from 203.0.113.5:47782"},
      {"eta", "connecting", "Connecting", "", ""},
      {"gamma", "offline", "Offline", "", ""},
      {"pocket", "offline", "Offline", "", ""},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    const PeerStatus& p = m[w.name];
    EXPECT_EQ(p.State, w.state);
    EXPECT_EQ(p.Text, w.text);
    EXPECT_EQ(p.Via, w.via);
    EXPECT_EQ(p.Detail, w.detail);
  }
  EXPECT_EQ(m["beta"].Path, "lan tcp " + a.eng->link(b.id->ID)->link->Path().Addr);
  EXPECT_EQ(m["delta"].Path, "relay via " + gamma.ID);
  EXPECT_EQ(m["zeta"].LastSeen, 1700000000123);
  EXPECT_EQ(m["pocket"].Platform, "android-phone");
  EXPECT_EQ(m["alpha"].Path, "");

  // Offline follows the service's word once the connector has nothing to try.
  zeta.Online = false;
  devs[5] = zeta;
  a.eng->SetDevices(devs);
  EXPECT_EQ(byName(a.eng->PeerStatuses())["zeta"].State, "offline");

  a.eng->Stop();
  b.eng->Stop();
  // With the layers stopped nobody is reachable; the record is still readable.
  EXPECT_EQ(byName(a.eng->PeerStatuses())["eta"].State, "offline");
}

// Without a connector an online device cannot be reached by this engine.
TEST(SyncStatus, OnlineWithoutConnectorIsOffline) {
  test::Sandbox sb;
  Node a = test::makeNode(sb, "alpha");
  Device eta = deviceNamed(sb, "eta");
  eta.Online = true;
  a.eng->SetDevices({a.device(), eta});
  ASSERT_TRUE(a.eng->Start());
  EXPECT_EQ(byName(a.eng->PeerStatuses())["eta"].State, "offline");
  a.eng->Stop();
}

std::optional<FolderInfo> announcedFolder(Node& at, Node& from, const std::string& fid) {
  auto p = at.eng->peerView(from.id->ID);
  if (!p || !p->state) return std::nullopt;
  for (auto& f : p->state->Folders)
    if (f.ID == fid) return f;
  return std::nullopt;
}

TEST(SyncStatus, FolderTextsAndOfferedFolders) {
  test::Sandbox sb;
  Node a = test::makeNode(sb, "alpha");
  Node b = test::makeNode(sb, "beta");
  // An unlinked device whose ID sorts before alpha's, so it is met first.
  std::shared_ptr<const Identity> cid;
  Device c;
  for (int i = 0; i < 64; i++) {
    c = deviceNamed(sb, "charlie" + std::to_string(i), &cid);
    if (c.ID < a.id->ID) break;
  }
  ASSERT_LT(c.ID, a.id->ID);
  c.Name = "charlie";
  Device d = deviceNamed(sb, "dora");
  for (Node* n : {&a, &b}) n->eng->SetDevices({a.device(), b.device(), c, d});
  ASSERT_TRUE(a.eng->Start());
  ASSERT_TRUE(b.eng->Start());
  sb.write("a-docs/readme.txt", "hello");
  ASSERT_TRUE(a.eng->AddFolder("docs", "Docs", sb.sub("a-docs"), "Docs", false));
  EXPECT_EQ(a.eng->Status("docs"), "Not on any other computer yet");

  // charlie (unlinked) offers Docs, Pics and one folder under two labels.
  PeerState cs{"charlie", {{"docs", "Docs (old)", "", 1, 9}, {"pics", "pics", "", 2, 0}}, {}, false};
  b.eng->onPeerState(c.ID, cs);
  test::link(a, b);
  ASSERT_TRUE(test::waitFor([&] { return announcedFolder(b, a, "docs").has_value(); }, 10s));
  auto nf = b.eng->NetworkFolders();
  ASSERT_EQ(nf.size(), 2u);
  EXPECT_EQ(nf[0].Info.ID, "docs");
  EXPECT_EQ(nf[0].Info.Label, "Docs");
  EXPECT_EQ(nf[0].From, "alpha");
  EXPECT_EQ(nf[0].FromID, a.id->ID);
  EXPECT_TRUE(nf[0].Reachable);
  EXPECT_EQ(nf[1].Info.ID, "pics");
  EXPECT_EQ(nf[1].From, "charlie");
  EXPECT_FALSE(nf[1].Reachable);

  // b joins Docs: a pull from the linked alpha, then "Up to date".
  ASSERT_TRUE(b.eng->AddFolder("docs", "Docs", sb.sub("b-docs"), "Docs", false));
  ASSERT_TRUE(test::waitFor([&] { return readFile(sb.sub("b-docs/readme.txt")).value_or("") == "hello"; }, 10s));
  // The file lands before the pull ends and its progress text goes.
  EXPECT_TRUE(test::waitFor([&] { return b.eng->Status("docs") == "Up to date"; }, 10s)) << b.eng->Status("docs");
  EXPECT_EQ(b.eng->NetworkFolders().size(), 1u) << "a synced folder is not offered";
  ASSERT_TRUE(test::waitFor([&] { return a.eng->Status("docs") == "Up to date"; }, 10s));

  // A set text comes first; clearing it gives the idle text back.
  b.eng->setStatus("docs", "Syncing with alpha (2 of 7)");
  EXPECT_EQ(b.eng->Status("docs"), "Syncing with alpha (2 of 7)");
  // A failed pull's text stays until a pull of the folder replaces it; one
  // with nothing to apply clears it.
  b.eng->setStatus("docs", "Problem syncing with alpha: the link closed");
  EXPECT_EQ(b.eng->Status("docs"), "Problem syncing with alpha: the link closed");
  auto gen = announcedFolder(b, a, "docs")->Gen;
  b.eng->syncWith(a.id->ID, "docs", gen);
  EXPECT_EQ(b.eng->Status("docs"), "Up to date");

  // Only unlinked peers have Pics: the first by device ID is named.
  b.eng->onPeerState(d.ID, PeerState{"dora", {{"pics", "pics", "", 3, 0}}, {}, false});
  ASSERT_TRUE(b.eng->AddFolder("pics", "pics", sb.sub("b-pics"), "", false));
  std::string first = c.ID < d.ID ? "charlie" : "dora";
  EXPECT_EQ(b.eng->Status("pics"), "Waiting to reach " + first);

  // The folder's problem comes before the idle text.
  test::removeAll(sb.sub("b-pics"));
  b.eng->folder("pics")->requestScan();
  ASSERT_TRUE(test::waitFor([&] { return b.eng->Status("pics") == kProblemNotFound; }, 10s))
      << b.eng->Status("pics");

  // Folders() by label in lower case.
  ASSERT_TRUE(b.eng->AddFolder("zz", "apples", sb.sub("b-apples"), "", false));
  std::vector<std::string> labels;
  for (auto& f : b.eng->Folders()) labels.push_back(f->folder().Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"apples", "Docs", "pics"}));

  auto ann = b.eng->announcedFolders();
  EXPECT_EQ(ann["docs"], (std::vector<std::string>{"alpha", "charlie"}));
  EXPECT_EQ(ann["pics"], (std::vector<std::string>{"charlie", "dora"}));
  a.eng->Stop();
  b.eng->Stop();
}

// A link whose streams open only once the test lets them, and then fail.
class GatedLink : public FakeLink {
public:
  using FakeLink::FakeLink;
  Result<ConnPtr> Open(const Context&) override {
    waiting++;
    gate.wait();
    return fail(errClosed);
  }
  std::atomic<int> waiting{0};  // the control stream's and the pull's
  qm::Done gate;
};

// A linked peer counts as caught up only once what it announced has been
// pulled: a folder just joined is not "Up to date" while a pull is to come.
TEST(SyncStatus, UpToDateOnlyOncePulledFromEveryLinkedPeer) {
  test::Sandbox sb;
  Node a = test::makeNode(sb, "alpha");
  Node b = test::makeNode(sb, "beta");
  Device d = deviceNamed(sb, "dora");
  for (Node* n : {&a, &b}) n->eng->SetDevices({a.device(), b.device(), d});
  ASSERT_TRUE(a.eng->Start());
  ASSERT_TRUE(b.eng->Start());
  sb.write("a-docs/readme.txt", "hello");
  ASSERT_TRUE(a.eng->AddFolder("docs", "Docs", sb.sub("a-docs"), "Docs", false));
  test::link(a, b);
  ASSERT_TRUE(test::waitFor([&] { return announcedFolder(b, a, "docs").has_value(); }, 10s));
  // dora is linked and has Docs too, but her streams do not open yet.
  auto gated = std::make_shared<GatedLink>(d.ID, qm::Path{"lan", "", "127.0.0.1:1", "tcp"});
  b.eng->addLink(gated);
  b.eng->onPeerState(d.ID, PeerState{"dora", {{"docs", "Docs", "", 3, 0}}, {}, false});

  ASSERT_TRUE(b.eng->AddFolder("docs", "Docs", sb.sub("b-docs"), "Docs", false));
  EXPECT_NE(b.eng->Status("docs"), "Up to date");
  // alpha's pull ends; dora's has not started.
  ASSERT_TRUE(test::waitFor(
      [&] {
        auto v = b.eng->peerView(a.id->ID);
        auto f = announcedFolder(b, a, "docs");
        return readFile(sb.sub("b-docs/readme.txt")).value_or("") == "hello" && v && f &&
               v->synced.count("docs") && v->synced.at("docs") == f->Gen;
      },
      10s));
  EXPECT_EQ(b.eng->Status("docs"), "Syncing with dora");

  ASSERT_TRUE(test::waitFor([&] { return gated->waiting == 2; }, 10s));
  gated->gate.fire();
  ASSERT_TRUE(test::waitFor([&] { return b.eng->Status("docs").rfind("Problem syncing with dora", 0) == 0; }, 10s))
      << b.eng->Status("docs");
  a.eng->Stop();
  b.eng->Stop();
}

// Counts renames onto "peers.json" in a directory.
struct CacheWrites {
  int fd = -1;
  explicit CacheWrites(const std::string& dir) {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~CacheWrites() { ::close(fd); }
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) return n;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len && std::string(ev->name) == "peers.json") n++;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
};

TEST(Cache, AnnouncementsWithinTheDelayGiveOneWrite) {
  test::Sandbox sb;
  Node a = test::makeNode(sb, "alpha", [](EngineTimings& t) { t.cacheSaveDelay = 600ms; });
  Device b = deviceNamed(sb, "beta");
  a.eng->SetDevices({a.device(), b});
  std::this_thread::sleep_for(900ms);  // the device list's own write
  CacheWrites writes(a.dataDir);
  auto start = Clock::now();
  for (int i = 0; i < 10; i++) {
    a.eng->onPeerState(b.ID, PeerState{"beta " + std::to_string(i), {}, {}, false});
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(writes.take(), 0) << "written before the delay";
  ASSERT_TRUE(test::waitFor([&] { return writes.take() == 1; }, 2s));
  // One write, the delay after the first announcement.
  EXPECT_GE(Clock::now() - start, 590ms);
  EXPECT_LT(Clock::now() - start, 1200ms);
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(writes.take(), 0) << "a second write";
  auto text = readFile(a.dataDir + "/peers.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"name\": \"beta 9\""), std::string::npos) << *text;
  EXPECT_EQ(text->substr(0, 3), "{\n ") << "indented by one space";
  a.eng->Stop();
}

TEST(Cache, RestartShowsCachedDevicesOfflineWithTheirFolders) {
  test::Sandbox sb;
  Node a = test::makeNode(sb, "alpha");
  std::shared_ptr<const Identity> bid;
  Device b = deviceNamed(sb, "beta", &bid);
  Device forged = deviceNamed(sb, "mallory");
  forged.Pub = b.Pub;
  b.Online = true;
  b.LastSeen = 1700000000000;
  a.eng->SetDevices({a.device(), b});
  a.eng->onPeerState(b.ID, PeerState{"beta", {{"music", "Music", "Music", 5, 100}}, {}, false});
  a.eng->Stop();
  // A hand-edited device whose key is not its ID's is dropped on load.
  auto text = readFile(a.dataDir + "/peers.json");
  ASSERT_TRUE(text);
  auto j = Json::parse(*text);
  j["devices"].push_back(Json::parse(forged.toJson().dump()));
  ASSERT_TRUE(writeFileAtomic(a.dataDir + "/peers.json", j.dump(1)));

  EngineOptions o = a.eng->options();
  o.LANPort = -1;
  auto again = Engine::NewEngine(o);
  again->setConnector(std::make_shared<FakeConnector>());
  auto devs = again->Devices();
  ASSERT_EQ(devs.size(), 2u);
  for (auto& d : devs) {
    EXPECT_FALSE(d.Online) << d.Name;
    EXPECT_NE(d.Name, "mallory");
  }
  ASSERT_TRUE(again->Start());
  auto st = byName(again->PeerStatuses());
  EXPECT_EQ(st["beta"].State, "offline");
  EXPECT_EQ(st["beta"].LastSeen, 1700000000000);
  auto nf = again->NetworkFolders();
  ASSERT_EQ(nf.size(), 1u);
  EXPECT_EQ(nf[0].Info.Label, "Music");
  EXPECT_EQ(nf[0].Info.Bytes, 100);
  EXPECT_FALSE(nf[0].Reachable);
  EXPECT_FALSE(again->peerView(b.ID)->synced.size()) << "what was pulled is not cached";
  again->Stop();
}

TEST(Cache, CorruptFileStartsEmptyAndIsRewritten) {
  test::Sandbox sb;
  Node a = test::makeNode(sb, "alpha");
  a.eng->Stop();
  sb.write("data-alpha/peers.json", "{\"devices\": [{\"id\": ");
  EngineOptions o = a.eng->options();
  auto e = Engine::NewEngine(o);
  EXPECT_TRUE(e->Devices().empty());
  Device b = deviceNamed(sb, "beta");
  e->SetDevices({b});
  e->Stop();
  auto text = readFile(a.dataDir + "/peers.json");
  ASSERT_TRUE(text);
  auto j = parseJson(*text);
  ASSERT_TRUE(j) << *text;
  ASSERT_EQ((*j)["devices"].size(), 1u);
  EXPECT_EQ((*j)["devices"][0]["name"], "beta");
  EXPECT_TRUE((*j)["states"].is_object());
}

}  // namespace
}  // namespace qm
