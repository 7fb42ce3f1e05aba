/*
 * Checks the record an App gives of its own state, first as plain data and then from a live App. A
 * hand-built record is compared with a stored JSON text in both directions; after that an App
 * opened in a temporary sandbox is asked for snapshots before Start, while it runs and after Stop.
 * The fixture gives each test its own home and data directories, and its variable must be set
 * before OpenApp. Tests that change folders or sync with a second engine wait for the result by
 * polling, since scans and transfers finish in their own time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/app/app.h"
#include "core/app/snapshot.h"
#include "core/config/home.h"
#include "core/folder/folder.h"
#include "core/folder/trash.h"
#include "platform/base/file.h"
#include "tests/integration/engines.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Cuts the file name off __FILE__ and appends the testdata path, so the golden file is read from
// the source tree. The path has the form the compiler was given; a relative one works only from
// the matching directory.
std::string goldenPath() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata/snapshot.json";
}

// Every field set, and the omissions of each optional key shown once.
qm::Snapshot fullSnapshot() {
  qm::Snapshot s;
  s.SignedIn = true;
  s.Account = qm::Account{"acc-1", "google", "ana@example.org", false};
  s.DeviceID = "e75pq7edq2vhnjij";
  s.DeviceName = "ana-desktop";
  s.Providers = {{"google", "Google"}, {"microsoft", "Microsoft"}};
  s.SigningIn = "google";
  s.SignInError = "The browser sign-in was cancelled.";
  s.Service = {false, "dial: connection refused"};
  // An on-request folder: 3 of its 10 files are here, so the Here counts differ from the totals.
  FolderView docs;
  docs.ID = "0f1e2d3c4b5a6978";
  docs.Label = "Documents";
  docs.Path = "/home/ana/Documents";
  docs.Status = "Syncing with ana-laptop (3 of 10)";
  docs.Files = 10;
  docs.Bytes = 12345;
  docs.OnDevices = {"ana-laptop", "office"};
  docs.OnRequest = true;
  docs.HereFiles = 3;
  docs.HereBytes = 100;
  // The counts and OnDevices stay unset, which puts a missing folder with null "on_devices" into
  // the golden text.
  FolderView gone;
  gone.ID = "1111222233334444";
  gone.Label = "USB";
  gone.Path = "/media/ana/usb/sync";
  gone.Status = "Folder not found";
  gone.Missing = true;
  FolderView notes;
  notes.ID = "5555666677778888";
  notes.Label = "Notes";
  notes.Path = "source:notes";
  notes.Status = "Not on any other computer yet";
  notes.Files = 2;
  notes.Bytes = 20;
  notes.HereFiles = 2;
  notes.HereBytes = 20;
  notes.Source = true;
  s.Folders = {docs, gone, notes};
  // One entry has a relative path and the other an empty one. 5368709120 does not fit in 32 bits,
  // so a narrowed number would fail the round trip.
  s.Available = {{NetFolder{{"9999aaaabbbbcccc", "Photos", "Pictures/Photos", 1700000000000000000, 5368709120},
                            "ana-laptop", "527dhgwa44xjxesi", true},
                  "/home/ana/Pictures/Photos"},
                 {NetFolder{{"ddddeeeeffff0000", "Misc", "", 42, 0}, "office", "b2c3d4e5f6g7h2j3", false},
                  "/home/ana/Misc"}};
  // Platform is assigned by name because the members between it and the four listed here keep
  // their defaults.
  PeerStatus me{"e75pq7edq2vhnjij", "ana-desktop", "this", "This computer"};
  me.Platform = "linux-desktop";
  PeerStatus laptop{"527dhgwa44xjxesi", "ana-laptop", "relay", "Connected through office", "office",
                    "relay via b2c3d4e5f6g7h2j3", 1700000000123};
  PeerStatus phone{"b2c3d4e5f6g7h2j4", "pixel", "waiting", "Waiting to reach pixel"};
  phone.Detail = "no reply";
  phone.Platform = "android-phone";
  s.Devices = {me, laptop, phone};
  s.Recovered = 4;
  s.Network = {"port-restricted", "Port 47782 opened on the router (UPnP)", true, 47782, 47781};
  s.Updates = "tell";
  return s;
}

// Any change to a key, its order or its form in toJson needs the same change in
// testdata/snapshot.json, as the comparison is by bytes.
TEST(Snapshot, JsonMatchesTheGoldenFileBothWays) {
  auto golden = readFile(goldenPath());
  ASSERT_TRUE(golden) << goldenPath();
  qm::Snapshot s = fullSnapshot();
  // dump(2) ends without a newline, while the golden file has one.
  EXPECT_EQ(s.toJson().dump(2) + "\n", *golden);
  auto j = parseJson(*golden);
  ASSERT_TRUE(j);
  EXPECT_EQ(qm::Snapshot::fromJson(*j), s);

  // The empty record: optional keys absent, "on_devices" null, arrays empty.
  qm::Snapshot empty;
  empty.Folders.push_back(FolderView{});
  OJson e = empty.toJson();
  for (const char* k : {"account", "signing_in", "sign_in_error", "update"}) EXPECT_FALSE(e.contains(k)) << k;
  // The service error is left out when empty, but "connected" is written even when false.
  EXPECT_EQ(e["service"].dump(), R"({"connected":false})");
  EXPECT_EQ(e["network"].dump(), "{}");
  EXPECT_TRUE(e["folders"][0]["on_devices"].is_null());
  // Counts and texts stay in the record at zero or empty; flags such as OnRequest and Missing
  // leave no key when false.
  EXPECT_EQ(e["folders"][0].dump(),
            R"({"id":"","label":"","path":"","status":"","files":0,"bytes":0,"on_devices":null,"here_files":0,"here_bytes":0})");
  // Readers ignore unknown keys and take missing ones as zero.
  auto odd = parseJson(R"({"signed_in":true,"future":{"x":1},"folders":[{"id":"f","extra":2}],"recovered":"many"})");
  ASSERT_TRUE(odd);
  // "recovered" holds a string here. A value of the wrong type reads as zero and does not make the
  // whole record fail.
  auto r = qm::Snapshot::fromJson(*odd);
  EXPECT_TRUE(r.SignedIn);
  ASSERT_EQ(r.Folders.size(), 1u);
  EXPECT_EQ(r.Folders[0].ID, "f");
  EXPECT_EQ(r.Recovered, 0);
}

TEST(Snapshot, UpdateSettingShown) {
  // Just "auto" and "off" pass unchanged; the unset value and the wrongly cased "Auto" both come
  // out as "tell". The first element names the pair type, which the bare braces after it then
  // take.
  for (auto [in, out] : {std::pair{"auto", "auto"}, {"off", "off"}, {"", "tell"}, {"tell", "tell"}, {"Auto", "tell"}})
    EXPECT_EQ(updatesShown(in), out) << in;
}

// A fake mesh session with a fixed state.
class FakeSession : public ServiceSession {
public:
  void Close() override {}
  // Reports a live connection together with an error text, so a test can see that the snapshot
  // carries both and does not drop the text once connected.
  std::pair<bool, std::string> state() override { return {true, "last: reset by peer"}; }
};

// The order of the members matters: home and data are built from sb, and app is destroyed before
// the sandbox that holds its files.
struct SnapApp : ::testing::Test {
  test::Sandbox sb;
  std::string home = sb.sub("home");
  std::string data = sb.sub("data");
  std::unique_ptr<App> app;

  void SetUp() override {
    ASSERT_TRUE(makeDirs(home));
    ::setenv("SNAP_REAL_HOME", home.c_str(), 1);
    AppOptions o;
    // Keeps the engine on the loopback address, with no beacons and no UDP layer, so that tests do
    // not meet other machines or each other.
    o.Engine.LANHost = "127.0.0.1";
    o.Engine.AnyPorts = true;
    o.Engine.NoLANBeacons = true;
    o.Engine.UDPPort = -1;
    auto a = OpenApp(data, o);
    ASSERT_TRUE(a) << a.error().message();
    app = std::move(*a);
  }
  void TearDown() override {
    // app is null when SetUp failed, since TearDown runs even then. A test may have called Stop
    // already, so Stop has to bear a second call.
    if (app) app->Stop();
    ::unsetenv("SNAP_REAL_HOME");
  }
  // Finds a folder by ID, or gives null. The pointer leads into the snapshot passed in, so it is
  // valid only as long as that snapshot lives and its Folders are unchanged.
  const FolderView* view(const qm::Snapshot& s, const std::string& id) {
    for (auto& f : s.Folders)
      if (f.ID == id) return &f;
    return nullptr;
  }
};

// Follows one App through its life: identity and default settings can be read before Start, ports
// appear with Start, and after Stop the folders remain while network and session are gone.
TEST_F(SnapApp, BeforeStartAfterStopAndTheSession) {
  auto s = app->Snapshot();
  EXPECT_EQ(s.DeviceID, app->identity().ID);
  EXPECT_FALSE(s.DeviceName.empty());
  EXPECT_FALSE(s.SignedIn);
  EXPECT_FALSE(s.Account);
  EXPECT_EQ(s.Updates, "tell");
  EXPECT_TRUE(s.Providers.empty()) << "no provider table yet";
  EXPECT_EQ(s.Network, NetworkInfo{});
  EXPECT_FALSE(s.Service.Connected);

  ASSERT_TRUE(app->Start());
  s = app->Snapshot();
  EXPECT_GT(s.Network.TCPPort, 0);
  EXPECT_EQ(s.Network.UDPPort, 0) << "only the TCP port without a UDP layer";
  EXPECT_EQ(s.Network.NAT, "");

  // Both hooks are replaced before startService, which makes the session through newService.
  // Setting them later would leave the fake out of the snapshot below.
  app->newService = [](App&, const std::string&) { return std::make_shared<FakeSession>(); };
  app->providers = [] { return std::vector<ProviderInfo>{{"google", "Google"}}; };
  app->startService();
  s = app->Snapshot();
  EXPECT_EQ(s.Service, (ServiceInfo{true, "last: reset by peer"}));
  EXPECT_EQ(s.Providers, (std::vector<ProviderInfo>{{"google", "Google"}}));

  ASSERT_TRUE(app->AddFolder(home + "/Docs"));
  app->Stop();
  s = app->Snapshot();
  EXPECT_EQ(s.Network, NetworkInfo{});
  ASSERT_EQ(s.Folders.size(), 1u);
  // AddFolder was given only a path; the label is its last part.
  EXPECT_EQ(s.Folders[0].Label, "Docs");
  EXPECT_FALSE(s.Service.Connected) << "the session went with Stop";
}

TEST_F(SnapApp, AccountAndFolderViews) {
  // An account is present but the device is marked as removed. The snapshot then still shows the
  // account, yet SignedIn is false; clearing Removed further down is enough to turn it true.
  app->engine().withConfig([](Config& c) {
    c.Account = qm::Account{"acc", "apple", "", false};
    c.Removed = true;
    c.Updates = "weekly";
  });
  auto s = app->Snapshot();
  EXPECT_FALSE(s.SignedIn);
  EXPECT_TRUE(s.Removed);
  ASSERT_TRUE(s.Account);
  EXPECT_EQ(s.Account->Provider, "apple");
  EXPECT_EQ(s.Updates, "tell");
  app->engine().withConfig([](Config& c) {
    c.Removed = false;
    c.Updates = "off";
  });

  ASSERT_TRUE(app->Start());
  // File f0 has 1 byte and f9 has 10, so the ten sizes add up to 55 and each file can be told
  // apart by its size.
  for (int i = 0; i < 10; i++) sb.write("home/Films/f" + std::to_string(i), std::string(i + 1, 'x'));
  ASSERT_TRUE(app->engine().AddFolder("films", "Films", home + "/Films", "Films", true));
  ASSERT_TRUE(app->engine().AddFolder("usb", "usb", home + "/usb", "", false));
  app->sourceAvailable = [](const std::string&) { return true; };
  ASSERT_TRUE(app->AddSourceFolder("source:notes", "Notes"));
  auto films = app->engine().folder("films");
  // The index must hold all ten files before some are marked as away, or the counts below would
  // depend on how far the scan had come.
  ASSERT_TRUE(test::waitFor([&] { return films->summary().liveFiles == 10; }, 10s));
  {
    // Seven of the ten are held as "away" (on request).
    auto lk = films->lock();
    // awayLocked needs the folder's lock, and the enclosing block releases it before the next
    // snapshot. f0 to f6 take away 1+2+...+7 = 28 bytes, which leaves 3 files and 27 bytes here.
    for (int i = 0; i < 7; i++) films->awayLocked().insert("f" + std::to_string(i));
  }
  // Removed after it was added, so the folder stays configured while its path is gone.
  test::removeAll(home + "/usb");

  std::shared_ptr<const Identity> pid;
  {
    auto id = LoadIdentity(sb.sub("peer"));
    ASSERT_TRUE(id);
    pid = std::make_shared<const Identity>(std::move(*id));
  }
  Device peer{pid->ID, "Zed", PubString(pid->Pub)};
  // The peer is known and its folder list is handed in directly, with no connection made. That is
  // why "films" names Zed as a holder while the status still waits for it and the device is
  // offline.
  app->engine().SetDevices({peer});
  app->engine().onPeerState(peer.ID, PeerState{"Zed", {{"films", "Films", "", 1, 0}, {"new", "New stuff", "x/y", 2, 3}}, {}, false});

  s = app->Snapshot();
  EXPECT_TRUE(s.SignedIn);
  EXPECT_EQ(s.Updates, "off");
  ASSERT_EQ(s.Folders.size(), 3u);
  // The folders were added as films, usb, notes; the snapshot lists them by label.
  EXPECT_EQ(s.Folders[0].Label, "Films");
  EXPECT_EQ(s.Folders[1].Label, "Notes");
  EXPECT_EQ(s.Folders[2].Label, "usb");
  const FolderView* f = view(s, "films");
  EXPECT_EQ(f->Files, 10);
  EXPECT_EQ(f->Bytes, 55);
  EXPECT_EQ(f->HereFiles, 3);
  EXPECT_EQ(f->HereBytes, 8 + 9 + 10);
  EXPECT_TRUE(f->OnRequest);
  EXPECT_EQ(f->OnDevices, std::vector<std::string>{"Zed"});
  EXPECT_EQ(f->Status, "Waiting to reach Zed");
  EXPECT_FALSE(f->Missing);

  const FolderView* usb = view(s, "usb");
  EXPECT_TRUE(usb->Missing);
  EXPECT_EQ(usb->Status, "Folder not found");
  EXPECT_TRUE(usb->OnDevices.empty());

  // Taken by position, because the test did not choose this folder's ID as it did for the other
  // two.
  const FolderView* notes = &s.Folders[1];
  EXPECT_TRUE(notes->Source);
  EXPECT_FALSE(notes->Missing) << "a source folder has no path to examine";
  EXPECT_EQ(notes->Status, "Not on any other computer yet");

  // The peer also announced "films", but that one is already here, so only "new" is on offer.
  ASSERT_EQ(s.Available.size(), 1u);
  EXPECT_EQ(s.Available[0].Folder.Info.Label, "New stuff");
  EXPECT_EQ(s.Available[0].SuggestedPath, defaultJoinPath("New stuff", "x/y"));
  EXPECT_EQ(s.Available[0].SuggestedPath, home + "/x/y");
  // SetDevices received just the peer, and the snapshot does not add this computer by itself.
  ASSERT_EQ(s.Devices.size(), 1u);
  EXPECT_EQ(s.Devices[0].State, "offline");
}

// The bin count is listed again after a bin change in this process (the App's
// commands, a file put into a bin), and at the latest after binReuse.
TEST_F(SnapApp, RecoveredCountFollowsBinChanges) {
  app->binReuse = 1h;  // until the age check at the end: a slow scan must not expire it
  ASSERT_TRUE(app->Start());
  ASSERT_TRUE(app->engine().AddFolder("docs", "Docs", home + "/Docs", "", false));
  auto docs = app->engine().folder("docs");
  docs->waitScanned();
  // Stamped now, so the pruner leaves them.
  const std::string t = " (" + trashStamp(std::chrono::system_clock::now()) + ")";
  // A bin file lies under trash, then the folder ID, then its old relative path, with the stamp
  // before the extension. The temporary file beside them is not counted, hence 2.
  sb.write("data/trash/docs/a" + t + ".txt", "a");
  sb.write("data/trash/docs/sub/b" + t + ".txt", "b");
  sb.write("data/trash/docs/.quillmere-tmp-123", "partial");
  EXPECT_EQ(app->Snapshot().Recovered, 2);
  EXPECT_EQ(app->Recovered().size(), 2u);

  // No configured folder has the ID "old", yet its bin counts too once the bins are listed again.
  sb.write("data/trash/old/c" + t + ".txt", "c");
  EXPECT_EQ(app->Snapshot().Recovered, 2) << "reused: nothing in this process changed the bin";
  // Deleting through the App ends the reuse: a is gone, while b and the so far unseen c are
  // counted.
  ASSERT_TRUE(app->DeleteRecovered(sb.sub("data/trash/docs/a" + t + ".txt")));
  EXPECT_EQ(app->Snapshot().Recovered, 2) << "one deleted, one found";

  sb.write("data/trash/old/d" + t + ".txt", "d");
  // The generation is read before the edit, so the wait below cannot miss the scan that takes the
  // new file in.
  auto gen = docs->summary().gen;
  sb.write("home/Docs/new.txt", "n");
  docs->requestScan();
  ASSERT_TRUE(test::waitFor([&] { return docs->summary().gen != gen; }, 10s));
  // The bins now hold b, c and d. The answer 2 shows that the old count was reused and not listed
  // again.
  EXPECT_EQ(app->Snapshot().Recovered, 2) << "a local edit puts nothing into the bin";
  sb.write("home/Docs/gone.txt", "g");
  // A call from outside the App also ends the reuse: b, c, d and gone.txt make 4.
  ASSERT_TRUE(moveToTrash(sb.sub("data"), "docs", home + "/Docs", "gone.txt"));
  EXPECT_EQ(app->Snapshot().Recovered, 4) << "this process put a file into a bin";

  sb.write("data/trash/old/e" + t + ".txt", "e");
  EXPECT_EQ(app->Snapshot().Recovered, 4);
  // The last count is at least 450 ms old after the sleep, beyond the new limit of 400 ms, so e is
  // found as the fifth.
  app->binReuse = 400ms;
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(app->Snapshot().Recovered, 5) << "too old to reuse";
}

// Counts the folder keeps per generation equal a fresh pass over its index
// after a real sync, additions and deletions.
TEST_F(SnapApp, KeptCountsEqualAFreshPassAfterSync) {
  // Wraps the App's own engine and identity as a test node, so the helpers can pair and link it
  // like the second one.
  test::Node me{"me", data, std::make_shared<const Identity>(app->identity()), app->enginePtr()};
  test::Node b = test::makeNode(sb, "beta");
  test::shareAccount({&me, &b});
  ASSERT_TRUE(app->Start());
  ASSERT_TRUE(b.eng->Start());
  // Sizes run from 0 to 273 bytes over four directories, so an empty file is synced as well.
  for (int i = 0; i < 40; i++) sb.write("b-share/d" + std::to_string(i % 4) + "/f" + std::to_string(i), std::string(i * 7, 'q'));
  ASSERT_TRUE(b.eng->AddFolder("share", "Share", sb.sub("b-share"), "Share", false));
  // Files younger than 1.5 s wait for the re-scan.
  ASSERT_TRUE(test::waitFor([&] { return b.folder("share")->summary().liveFiles == 40; }, 10s));
  test::link(me, b);
  // The folder can be joined once the peer's announcement has arrived, which the snapshot shows as
  // an available folder.
  ASSERT_TRUE(test::waitFor([&] { return app->Snapshot().Available.size() == 1; }, 10s));
  ASSERT_TRUE(app->JoinFolderMode("share", home + "/Share", ""));

  // Counts files and bytes straight from the index, without deleted entries and directories, as
  // the measure for the kept counts.
  auto fresh = [](const std::shared_ptr<FolderState>& f) {
    std::pair<int64_t, int64_t> n{0, 0};
    for (auto& [_, e] : f->snapshot())
      if (!e.Deleted && !e.Dir) {
        n.first++;
        n.second += e.Size;
      }
    return n;
  };
  // True once both indexes give the same totals, the snapshot shows those totals and the status
  // has settled. A single matching count could be passed by chance in mid-sync.
  auto converged = [&] {
    auto s = app->Snapshot();
    auto* v = view(s, "share");
    auto mine = fresh(app->engine().folder("share"));
    return v && mine == fresh(b.folder("share")) && std::pair{v->Files, v->Bytes} == mine &&
           v->Status == "Up to date";
  };
  ASSERT_TRUE(test::waitFor(converged, 20s));
  EXPECT_EQ(view(app->Snapshot(), "share")->Files, 40);

  // Ten files go and one comes: 40 - 10 + 1 = 31.
  for (int i = 0; i < 10; i++) ::unlink(sb.sub("b-share/d" + std::to_string(i % 4) + "/f" + std::to_string(i)).c_str());
  sb.write("b-share/d9/late", std::string(1000, 'z'));
  b.folder("share")->requestScan();
  // converged alone would hold at once, as both sides still agree on the old 40 files; the count
  // of 31 makes the wait cover the change.
  ASSERT_TRUE(test::waitFor([&] { return converged() && view(app->Snapshot(), "share")->Files == 31; }, 20s));
  auto s = app->Snapshot();
  EXPECT_EQ(view(s, "share")->OnDevices, std::vector<std::string>{"beta"});
  // Here shareAccount listed both nodes, so this computer appears beside beta.
  ASSERT_EQ(s.Devices.size(), 2u);
  b.eng->Stop();
}

}  // namespace
}  // namespace qm
