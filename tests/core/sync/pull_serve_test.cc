// The pull and the server driven by hosts of the test's own, with no engine:
// a real TLS + yamux link over an in-memory pipe, real folders on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/connect/identity.h"
#include "core/connect/link.h"
#include "core/folder/folder.h"
#include "core/sync/pull.h"
#include "core/sync/serve.h"
#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks pulling a shared folder from end to end, with both sides in one process. The fixture
// joins two identities by a link; pullFolder works on the client's end, and a background thread
// accepts the streams at the other end and hands them to serveSync. What may be served is set in
// serveHost before a pull, and the outcome is read back from the disk, the client folder's
// snapshot and the calls pullHost recorded. The links must be closed before the background thread
// can be joined.
constexpr int64_t kSec = 1'000'000'000;

// Serves each folder only to the peers it is shared with.
struct FakeServeHost : ServeHost {
  EngineTimings t;
  std::map<std::string, std::shared_ptr<FolderState>> folders;
  std::map<std::string, std::set<std::string>> sharedWith;  // folder ID -> peers
  const EngineTimings& syncTimings() override { return t; }
  std::shared_ptr<FolderState> servedFolder(const std::string& peer, const std::string& id) override {
    auto it = folders.find(id);
    // A folder without an entry in sharedWith is served to nobody, because operator[] yields an
    // empty set. An unknown folder and one not shared with this peer both give null, so the caller
    // can't tell them apart.
    if (it == folders.end() || !sharedWith[id].count(peer)) return nullptr;
    return it->second;
  }
};

struct FakePullHost : PullHost {
  EngineTimings t;
  // Guards the two lists while they are appended to; the tests read them without it, after
  // pullFolder has returned.
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<std::string> pulledFolders;
  std::atomic<bool> stop{false};
  const EngineTimings& syncTimings() override { return t; }
  void setStatus(const std::string& folderID, const std::string& text) override {
    std::lock_guard lk(mu);
    statuses.push_back(folderID + ": " + text);
  }
  void pulled(const std::string& folderID) override {
    std::lock_guard lk(mu);
    pulledFolders.push_back(folderID);
  }
  bool stopping() override { return stop; }
};

class PullServe : public ::testing::Test {
protected:
  void SetUp() override {
    auto a = LoadIdentity(sb.sub("id-server"));
    auto b = LoadIdentity(sb.sub("id-client"));
    ASSERT_TRUE(a && b);
    server = std::make_shared<const Identity>(std::move(*a));
    client = std::make_shared<const Identity>(std::move(*b));
    auto trustAll = [](const std::string&, const crypto::Ed25519Pub&) { return true; };
    auto [ca, cb] = pipePair();
    // Holds an error until the thread assigns it, and is read only after the join.
    Result<std::shared_ptr<muxLink>> ls = fail("not run");
    // The two ends shake hands with each other over the pipe, so one has to run on its own thread
    // while the other runs here.
    std::thread acc([&, c = std::move(cb)]() mutable {
      ls = secureMux(*server, trustAll, std::move(c), false, "", "lan", "", "pipe", "tcp");
    });
    auto lc = secureMux(*client, trustAll, std::move(ca), true, server->ID, "lan", "", "pipe", "tcp");
    acc.join();
    ASSERT_TRUE(lc && ls) << (lc ? ls.error().message() : lc.error().message());
    clientLink = *lc;
    serverLink = *ls;
    // The server's side: every stream of kind "sync" goes to serveSync.
    serving = std::thread([this] {
      // Each stream gets its own thread, so one being served doesn't keep the next from being
      // accepted. Accept fails once the link closes, which ends the loop and leads to the joins.
      std::vector<std::thread> streams;
      for (;;) {
        auto st = serverLink->Accept(Context::background());
        if (!st) break;
        streams.emplace_back([this, c = std::move(*st)]() mutable {
          // The session carries the client's ID, the one sharedWith must hold for a folder to be
          // served.
          auto s = newSession(std::move(c), client->ID);
          auto open = s->read();
          if (open && open->T == "open" && open->Kind == "sync") serveSync(serveHost, *s);
          s->stream().close();
        });
      }
      for (auto& t : streams) t.join();
    });
  }
  // Closing the links comes first, since it makes Accept fail and lets the serving thread finish;
  // the folders stop only when no stream can still be using them. The checks cover a SetUp that
  // failed before the links or the thread existed.
  void TearDown() override {
    if (clientLink) (void)clientLink->Close();
    if (serverLink) (void)serverLink->Close();
    if (serving.joinable()) serving.join();
    for (auto& f : made) f->stop();
  }

  // A scanned folder under the sandbox holding files (rel -> body).
  std::shared_ptr<FolderState> folder(const std::string& name, const std::string& id,
                                      const std::map<std::string, std::string>& files) {
    std::string dir = sb.sub(name);
    // Needed for an empty file list, where no write would create the directory.
    EXPECT_TRUE(makeDirs(dir));
    // Dates each file one minute back: 60 * kSec is 60,000,000,000 ns.
    for (auto& [rel, body] : files) test::setMTime(sb.write(name + "/" + rel, body), test::wallNowNs() - 60 * kSec);
    auto f = newFolderState(sb.sub("data-" + name), name, {}, FolderRecord{id, "Docs", dir, "", false});
    // Scanned here so that the index already lists the files when a pull asks for it.
    f->scan();
    made.push_back(f);
    return f;
  }

  // Declared first and so destroyed last, after the folders and links that use its directories.
  test::Sandbox sb;
  std::shared_ptr<const Identity> server, client;
  LinkPtr clientLink, serverLink;
  FakeServeHost serveHost;
  FakePullHost pullHost;
  std::thread serving;
  std::vector<std::shared_ptr<FolderState>> made;
};

TEST_F(PullServe, PullTakesASharedFolderAndReportsProgress) {
  serveHost.folders["docs"] = folder("srv", "docs", {{"a.txt", "alpha"}, {"d/b.txt", "bravo"}, {"d/c.txt", ""}});
  serveHost.sharedWith["docs"] = {client->ID};
  auto mine = folder("cli", "docs", {});
  pullHost.t.statusEvery = 1h;  // only the first and the last item change the text

  ASSERT_TRUE(pullFolder(pullHost, *mine, *clientLink, "Server"));

  EXPECT_EQ(sb.read("cli/a.txt"), "alpha");
  EXPECT_EQ(sb.read("cli/d/b.txt"), "bravo");
  // The file is empty, so its existence is checked, not its text.
  EXPECT_TRUE(pathExists(sb.sub("cli/d/c.txt")));
  auto idx = mine->snapshot();
  ASSERT_EQ(idx.count("d"), 1u);
  EXPECT_TRUE(idx.at("d").Dir);
  EXPECT_EQ(idx.at("a.txt").Size, 5);
  // Four items: the directory and three files.
  EXPECT_THAT(pullHost.statuses,
              ElementsAre("docs: Syncing with Server (1 of 4)", "docs: Syncing with Server (4 of 4)"));
  EXPECT_THAT(pullHost.pulledFolders, ElementsAre("docs"));

  // Nothing new: the second pull neither shows progress nor announces.
  pullHost.statuses.clear();
  pullHost.pulledFolders.clear();
  ASSERT_TRUE(pullFolder(pullHost, *mine, *clientLink, "Server"));
  EXPECT_TRUE(pullHost.statuses.empty());
  EXPECT_TRUE(pullHost.pulledFolders.empty());
}

TEST_F(PullServe, FolderNotSharedWithThePeerIsRefused) {
  serveHost.folders["docs"] = folder("srv", "docs", {{"a.txt", "alpha"}});
  // The folder exists on the server, so the refusal rests on the peer check alone.
  serveHost.sharedWith["docs"] = {"someone-else"};
  auto mine = folder("cli", "docs", {});

  auto r = pullFolder(pullHost, *mine, *clientLink, "Server");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("unknown folder"));
  EXPECT_FALSE(pathExists(sb.sub("cli/a.txt")));
  EXPECT_TRUE(mine->snapshot().empty());
  EXPECT_TRUE(pullHost.pulledFolders.empty());

  // Asking for a file by name is refused too, and the stream stays usable.
  auto st = clientLink->Open(Context::background().withTimeout(5s));
  ASSERT_TRUE(st);
  auto s = newSession(std::move(*st), server->ID);
  Msg open;
  open.T = "open";
  open.Kind = "sync";
  ASSERT_TRUE(s->write(open));
  auto g = s->getFile("docs", "a.txt", [&](const Entry&, Reader&) { return ok(); });
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "unknown file");
  // Shared while the stream is open: the same session now gets the index, so access is looked up
  // for each request and not fixed when the stream opens.
  serveHost.sharedWith["docs"].insert(client->ID);
  auto idx = s->getIndex("docs");
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->count("a.txt"), 1u);
  s->close();
}

TEST_F(PullServe, StoppingHostEndsThePullKeepingWhatArrived) {
  serveHost.folders["docs"] = folder("srv", "docs", {{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}});
  serveHost.sharedWith["docs"] = {client->ID};
  auto mine = folder("cli", "docs", {});
  // The host starts stopping once the second file's turn has come.
  struct StopAfterSecond : FakePullHost {
    void setStatus(const std::string& id, const std::string& text) override {
      FakePullHost::setStatus(id, text);
      // Set while b.txt's turn is being announced; that file still arrives, and the pull ends
      // before c.txt is announced.
      if (text.find("(2 of 3)") != std::string::npos) stop = true;
    }
  } host;
  // With no minimum interval every item's text is reported. A longer one could hold back "(2 of
  // 3)", and the stop would never be set.
  host.t.statusEvery = 0s;

  // Stopping early counts as success, not as an error.
  ASSERT_TRUE(pullFolder(host, *mine, *clientLink, "Server"));
  EXPECT_THAT(host.statuses, ElementsAre("docs: Syncing with Server (1 of 3)", "docs: Syncing with Server (2 of 3)"));
  // The files already received are committed, the rest is left.
  EXPECT_EQ(sb.read("cli/a.txt"), "1");
  EXPECT_EQ(sb.read("cli/b.txt"), "2");
  EXPECT_FALSE(pathExists(sb.sub("cli/c.txt")));
  // Just a.txt and b.txt; both lie at the top, so no directory adds an entry.
  EXPECT_EQ(mine->snapshot().size(), 2u);
  // A pull cut short still announces the folder, because files did arrive.
  EXPECT_THAT(host.pulledFolders, ElementsAre("docs"));
}

}  // namespace
}  // namespace qm
