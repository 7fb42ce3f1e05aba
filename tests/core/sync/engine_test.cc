/*
 * Checks the sync engine and the app around it: which peers are trusted, what a new device list
 * does to links and records, which folder paths clash, and what is left on disk. The engine tests
 * use an engine that is built from a real identity and config in a sandbox but never started, with
 * fake links and a fake connector that record what the engine does to them. The app tests run
 * OpenApp, Start and Stop on a data directory, then open it again to see what carried over. Order
 * matters there: saved files are looked at or damaged only after Stop.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "core/app/app.h"
#include "core/folder/folder.h"
#include "core/sync/engine.h"
#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

// A device of the account with a real key pair.
struct Peer {
  std::shared_ptr<const Identity> id;
  Device dev;
};

// Each name has its own key directory, so different names give different keys and IDs. ID and Pub
// must come from the same key, because SetDevices drops an entry whose ID does not belong to its
// key. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
Peer makePeer(const test::Sandbox& sb, const std::string& name) {
  auto id = LoadIdentity(sb.sub("keys-" + name));
  EXPECT_TRUE(id);
  Peer p;
  p.id = std::make_shared<const Identity>(std::move(*id));
  p.dev.ID = p.id->ID;
  p.dev.Name = name;
  p.dev.Pub = PubString(p.id->Pub);
  return p;
}

// A link that only records whether it was closed.
class FakeLink : public Link {
public:
  FakeLink(std::string peer, std::string id, qm::Path path = {"lan", "", "10.0.0.2:47781", "tcp"})
      : peer_(std::move(peer)), id_(std::move(id)), path_(std::move(path)) {}
  // Streams go into buffers nobody reads; enough for a few control messages.
  Result<ConnPtr> Open(const Context&) override {
    auto [a, b] = pipePair();
    std::lock_guard lk(mu_);
    // Keeps the far end alive after Open returns, so the engine holds a stream whose other side
    // still exists.
    far_.push_back(std::move(b));
    return std::move(a);
  }
  Result<ConnPtr> Accept(const Context&) override {
    // Blocks like a link on which the peer opens nothing, until Close fires done_. A thread that
    // accepts on this link is released only that way.
    done_->wait();
    return fail(errClosed);
  }
  Status Close() override {
    // Set before done_ fires, so whoever is woken by it already sees the link as closed.
    closed = true;
    done_->fire();
    return ok();
  }
  std::shared_ptr<qm::Done> Done() const override { return done_; }
  std::string ID() const override { return id_; }
  std::string Peer() const override { return peer_; }
  qm::Path Path() const override { return path_; }
  std::string Initiator() const override { return peer_; }
  std::atomic<bool> closed{false};

private:
  std::string peer_, id_;
  qm::Path path_;
  std::mutex mu_;
  std::vector<ConnPtr> far_;
  std::shared_ptr<qm::Done> done_ = std::make_shared<qm::Done>();
};

// Records the engine's calls instead of dialling. Tests read resets under mu, since the engine may
// call in from another thread.
class FakeConnector : public ConnectorSeam {
public:
  void poke() override { pokes++; }
  void resetBackoff(const std::string& id) override {
    std::lock_guard lk(mu);
    resets.push_back(id);
  }
  void stop() override {}
  std::atomic<int> pokes{0};
  std::mutex mu;
  std::vector<std::string> resets;
};

struct EngineFixture : ::testing::Test {
  test::Sandbox sb;
  std::shared_ptr<Engine> eng;
  std::shared_ptr<const Identity> me;

  // Identity and config are loaded from the same directory that the engine gets as its DataDir, so
  // a test can load the config again later to see what the engine saved.
  void SetUp() override {
    auto id = LoadIdentity(sb.sub("data"));
    ASSERT_TRUE(id);
    me = std::make_shared<const Identity>(std::move(*id));
    auto cfg = LoadConfig(sb.sub("data"), me->ID);
    ASSERT_TRUE(cfg);
    EngineOptions o;
    o.DataDir = sb.sub("data");
    o.Identity = me;
    o.Config = std::make_shared<Config>(std::move(*cfg));
    o.LANPort = -1;
    o.UDPPort = -1;
    eng = Engine::NewEngine(std::move(o));
  }
  void TearDown() override {
    // eng is still null when an ASSERT in SetUp has failed, because that returns early and
    // TearDown runs all the same.
    if (eng) eng->Stop();
  }
};

TEST_F(EngineFixture, TrustRule) {
  Peer a = makePeer(sb, "a"), b = makePeer(sb, "b");
  Device self;
  self.ID = me->ID;
  self.Name = "me";
  self.Pub = PubString(me->Pub);
  eng->SetDevices({a.dev, self});
  // Trust needs a listed ID together with the key listed for it. Device b has a matching ID and
  // key but is not on the list, and the device's own ID is refused although it is listed.
  struct Case {
    const char* what;
    std::string id, pub;
    bool want;
  } cases[] = {
      {"key match", a.dev.ID, a.dev.Pub, true},
      {"key mismatch", a.dev.ID, b.dev.Pub, false},
      {"unknown ID", b.dev.ID, b.dev.Pub, false},
      {"own ID", me->ID, self.Pub, false},
  };
  for (auto& c : cases) EXPECT_EQ(eng->trust(c.id, c.pub), c.want) << c.what;
  // Removal overrides the list: a was trusted a moment ago and is still listed, yet is now
  // refused.
  eng->markRemoved();
  EXPECT_FALSE(eng->trust(a.dev.ID, a.dev.Pub)) << "removed device trusts nobody";
  eng->markRemoved();  // a second call changes nothing
  EXPECT_TRUE(eng->isRemoved());
}

TEST_F(EngineFixture, SetDevicesDropsForgedClosesLeaversResetsComers) {
  auto conn = std::make_shared<FakeConnector>();
  // Set before the first device list, so a reset caused by either list would be recorded.
  eng->setConnector(conn);
  Peer a = makePeer(sb, "a"), b = makePeer(sb, "b"), c = makePeer(sb, "c");
  Device forged = c.dev;
  forged.Pub = a.dev.Pub;  // ID not derived from this key
  eng->SetDevices({a.dev, b.dev, forged});
  auto devs = eng->Devices();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].Name, "a");

  auto la = std::make_shared<FakeLink>(a.dev.ID, "0001");
  auto lb = std::make_shared<FakeLink>(b.dev.ID, "0002");
  eng->addLink(la);
  eng->addLink(lb);
  // Both links must be registered first, or the checks on closing below would prove nothing.
  ASSERT_TRUE(eng->link(a.dev.ID));
  ASSERT_TRUE(eng->link(b.dev.ID));

  // b leaves the account; a comes online; a's link stays.
  Device aOnline = a.dev;
  aOnline.Online = true;
  // One call does both: b is missing from the new list, so its link and record go, while a changes
  // from offline to online, so its back-off is reset. The first list had both offline and caused
  // no reset, which is why exactly one is expected.
  eng->SetDevices({aOnline});
  EXPECT_TRUE(lb->closed.load());
  EXPECT_FALSE(la->closed.load());
  EXPECT_FALSE(eng->peerView(b.dev.ID)) << "b's record goes with it";
  EXPECT_TRUE(eng->peerView(a.dev.ID));
  {
    std::lock_guard lk(conn->mu);
    EXPECT_EQ(conn->resets, std::vector<std::string>{a.dev.ID});
  }
  // a's key changes: its link is closed.
  Device aNewKey = makePeer(sb, "a2").dev;
  // An ID is derived from its key, so the new key brings a new ID. The old ID is no longer listed,
  // and its link is closed just as b's was.
  eng->SetDevices({aNewKey});
  EXPECT_TRUE(la->closed.load());
}

TEST_F(EngineFixture, FolderPathConflicts) {
  std::string base = sb.sub("home");
  ASSERT_TRUE(eng->AddFolder("f1", "Photos", base + "/Photos", "Photos", false));
  // Paths are compared without regard to case, after resolving ".." and trailing slashes, and by
  // whole components. "Photos Old" and "PhotosX" only begin with the same letters as "Photos", so
  // they do not clash.
  struct Case {
    std::string path, want;
  } cases[] = {
      {base + "/photos", "That folder is already synced as \"Photos\"."},
      {base + "/Photos/2024", "That folder is inside \"Photos\", which is already synced."},
      {base, "That folder contains \"Photos\", which is already synced."},
      {base + "/Photos/../Photos/", "That folder is already synced as \"Photos\"."},
      {base + "/Photos Old", ""},
      {base + "/PhotosX", ""},
  };
  for (auto& c : cases) EXPECT_EQ(eng->pathConflict(c.path), c.want) << c.path;
  // The path is free here; the folder ID alone is enough for a refusal.
  auto dup = eng->AddFolder("f1", "Again", base + "/Other", "", false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "That folder is already synced on this device.");
  // AddFolder applies the same rule as pathConflict and returns its text as the error.
  auto inside = eng->AddFolder("f2", "Inner", base + "/Photos/in", "", false);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "That folder is inside \"Photos\", which is already synced.");
  EXPECT_TRUE(eng->AddFolder("f3", "PhotosX", base + "/PhotosX", "", false));
  EXPECT_TRUE(eng->HasFolder("f3"));
}

TEST_F(EngineFixture, RemoveFolderDeletesIndexFilesNotContent) {
  std::string dir = sb.sub("Docs");
  ASSERT_TRUE(eng->AddFolder("fid", "Docs", dir, "", false));
  sb.write("Docs/a.txt", "keep me");
  std::string idx = sb.sub("data/index/");
  // Puts all three index files in place by hand, so their absence afterwards is due to
  // RemoveFolder and not to their never having been written.
  for (const char* suf : {".json", ".root", ".local.json"}) sb.write("data/index/fid" + std::string(suf), "{}");
  eng->RemoveFolder("fid");
  EXPECT_FALSE(eng->HasFolder("fid"));
  for (const char* suf : {".json", ".root", ".local.json"}) EXPECT_FALSE(pathExists(idx + "fid" + suf)) << suf;
  EXPECT_EQ(sb.read("Docs/a.txt"), "keep me");
  // Loads the config from disk again, which shows that the removal was saved and not just made in
  // memory.
  auto cfg = LoadConfig(sb.sub("data"), me->ID);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Folders.empty());
}

TEST(App, OpenCreatesKeyAndConfigAndStopSaves) {
  test::Sandbox sb;
  std::string data = sb.sub("data");
  AppOptions o;
  o.Engine.LANPort = -1;
  o.Engine.UDPPort = -1;
  std::string firstID;
  {
    // The inner block destroys the first app before the same directory is opened again.
    auto app = OpenApp(data, o);
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_TRUE(pathExists(data + "/device.key"));
    EXPECT_TRUE(pathExists(data + "/config.json"));
    firstID = (*app)->identity().ID;
    ASSERT_TRUE((*app)->Start());
    ASSERT_TRUE((*app)->engine().AddFolder("f", "F", sb.sub("F"), "", false));
    sb.write("F/x.txt", "x");
    auto& eng = (*app)->engine();
    // The file was written after the folder was added, so the test waits until a scan has picked
    // it up. Only then does Stop have an index with content to save.
    ASSERT_TRUE(test::waitFor([&] {
      auto f = eng.folder("f");
      return f && f->snapshot().count("x.txt") == 1;
    }, 10s));
    (*app)->Stop();
    EXPECT_TRUE(pathExists(data + "/peers.json"));
    EXPECT_TRUE(pathExists(data + "/index/f.json"));
  }
  auto again = OpenApp(data, o);
  ASSERT_TRUE(again);
  // The same ID shows that the key was loaded from the directory and not created afresh.
  EXPECT_EQ((*again)->identity().ID, firstID);
  EXPECT_TRUE((*again)->engine().HasFolder("f") == false);  // not started yet
  auto svc = (*again)->service();
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(), "Not signed in.");
}

// A damaged device cache or folder index is kept aside (never silently
// replaced), and the App tells of it; so does a damaged config.json.
TEST(App, DamagedOwnFilesAreKeptAsideAndTold) {
  test::Sandbox sb;
  std::string data = sb.sub("data");
  AppOptions o;
  o.Engine.LANPort = -1;
  o.Engine.UDPPort = -1;
  {
    // An undamaged first run creates the files that are damaged below, and must give no notices
    // itself.
    auto app = OpenApp(data, o);
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->Start());
    ASSERT_TRUE((*app)->engine().AddFolder("f", "Papers", sb.sub("F"), "", false));
    (*app)->Stop();
    EXPECT_TRUE((*app)->Notices().empty());
  }
  // An empty file, JSON cut off in the middle, bytes that are not text, and valid JSON of the
  // wrong shape. Each round overwrites what the previous run left behind.
  for (const char* damage : {"", "{\"gen\": 12, \"fil", "\x93\x11garbage", "[1, 2]"}) {
    SCOPED_TRACE(damage);
    sb.write("data/peers.json", damage);
    sb.write("data/index/f.json", damage);
    auto app = OpenApp(data, o);
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->Start());
    auto notes = (*app)->Notices();
    (*app)->Stop();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("devices could not be read"), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("folder Papers could not be read"), std::string::npos) << notes[1];
    // Each damage keeps its own copy, named in the notice.
    for (const auto& [file, note] : {std::pair{"peers.json", notes[0]}, std::pair{"index/f.json", notes[1]}}) {
      auto at = note.find(data + "/" + file + ".broken");
      ASSERT_NE(at, std::string::npos) << note;
      // The notice ends with the path and a full stop. In a notice of 100 characters with the path
      // at 60, this takes 39 characters and leaves out the last one.
      std::string copy = note.substr(at, note.size() - 1 - at);
      // The fallback "?" tells a copy that cannot be read from the first damage, which is an empty
      // file.
      EXPECT_EQ(readFile(copy).value_or("?"), damage) << copy;
    }
  }
  // Four rounds lead to a copy numbered 4, so a new copy does not overwrite an earlier one.
  EXPECT_TRUE(pathExists(data + "/peers.json.broken.4"));
  EXPECT_TRUE(pathExists(data + "/index/f.json.broken.4"));

  sb.write("data/config.json", "{\"folders\": 7}");
  auto app = OpenApp(data, o);
  ASSERT_TRUE(app);
  // OpenApp already reads the settings, so this notice is there without a call to Start.
  auto notes = (*app)->Notices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "The settings file could not be read, so Quillmere started without its folders and account. "
                      "The damaged file is kept as " + data + "/config.json.broken.");
}

}  // namespace
}  // namespace qm
