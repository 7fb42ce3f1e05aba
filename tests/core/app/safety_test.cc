/*
 * Checks which folders may be synced and what the user is told about them, first through the free
 * functions and then through the App commands built on them. checkPath returns a refusal text or
 * an empty string, while sizeUp and describeContents return notes that do not forbid anything. The
 * trees are real directories, links and sparse files in a sandbox, with SNAP_REAL_HOME pointing
 * the home folder there. The command tests open an App without starting it and hand it a peer's
 * offers directly, so joining and adding folders needs no network.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/app/app.h"
#include "core/app/safety.h"
#include "core/config/home.h"
#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The home folder is a sandbox (SNAP_REAL_HOME) for the test's life.
struct SandboxHome {
  test::Sandbox sb;
  // Home and data get separate parents, h and d, so each parent can be tested as a folder that
  // contains something protected.
  std::string home = sb.sub("h/home");
  std::string data = sb.sub("d/data");
  SandboxHome() {
    // Creates home as well. The .config directory is what the refusal of h names in the path table
    // below.
    EXPECT_TRUE(makeDirs(home + "/.config"));
    EXPECT_TRUE(makeDirs(data));
    ::setenv("SNAP_REAL_HOME", home.c_str(), 1);
  }
  // Removes the variable and does not bring back an earlier value, so two of these must not
  // overlap in time.
  ~SandboxHome() { ::unsetenv("SNAP_REAL_HOME"); }
};

TEST(Safety, SameOrInside) {
  // The comparison works on cleaned path parts, not on text: "/a//b/./c/" becomes /a/b/c and lies
  // inside /a/b, while /a/bc shares the leading characters but is a sibling. Letter case counts.
  struct Case {
    const char* parent;
    const char* path;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b", "/a/b/c", true},     {"/a/b/", "/a//b/./c/", true},
      {"/a/b", "/a/bc", false},     {"/a/b", "/a", false},        {"/", "/anything", true},
      {"/a/b", "/a/x/../b/c", true}, {"/A/b", "/a/b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrInside(c.parent, c.path), c.want) << c.parent << " " << c.path;
}

TEST(Safety, CheckPathTable) {
  SandboxHome h;
  std::string file = h.sb.write("h/home/notes.txt", "x");
  // An empty want means the path is accepted. Refusal works in both directions: a folder inside a
  // protected one is refused, and so is a folder that contains one, as h and d show. A path that
  // does not exist yet is accepted.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "No folder was chosen."},
      {"Documents/x", "The folder must be a full path."},
      {"/", "A whole drive cannot be synced. Choose a folder inside it."},
      {"//", "A whole drive cannot be synced. Choose a folder inside it."},
      {h.home, "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents."},
      {h.home + "/Documents/../", "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents."},
      {h.home + "/Documents", ""},
      {"/var/tmp/x", "System and application folders cannot be synced (/var)."},
      {"/etc", "System and application folders cannot be synced (/etc)."},
      {h.sb.sub("h"), "System and application folders cannot be synced (" + h.home + "/.config)."},
      {h.home + "/.local/share/x", "System and application folders cannot be synced (" + h.home + "/.local)."},
      {h.data, "That folder holds Quillmere data and cannot be synced."},
      {h.data + "/index", "That folder holds Quillmere data and cannot be synced."},
      {h.sb.sub("d"), "That folder holds Quillmere data and cannot be synced."},
      {file, "That is a file, not a folder."},
      {h.home + "/not/yet/there", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkPath(c.path, h.data), c.want) << "path: " << c.path;
  // Without a data directory that test is skipped.
  EXPECT_EQ(checkPath(h.data, ""), "");
}

// The lexical tests alone pass a path that reaches a system folder or the
// data through a link; the resolved path is judged with the same texts.
TEST(Safety, CheckPathFollowsLinksOfExistingParts) {
  SandboxHome h;
  // Through this link home/root/etc is really /etc, although its text lies inside the home folder.
  ASSERT_EQ(::symlink("/", (h.home + "/root").c_str()), 0);
  ASSERT_EQ(::symlink(h.data.c_str(), (h.home + "/appdata").c_str()), 0);
  ASSERT_TRUE(makeDirs(h.home + "/real"));
  ASSERT_EQ(::symlink((h.home + "/real").c_str(), (h.home + "/alias").c_str()), 0);
  EXPECT_EQ(checkPath(h.home + "/root/etc", h.data), "System and application folders cannot be synced (/etc).");
  // The last part does not exist, so the path cannot be resolved as a whole. The existing part,
  // home/root/etc, is resolved and judged.
  EXPECT_EQ(checkPath(h.home + "/root/etc/not-there", h.data),
            "System and application folders cannot be synced (/etc).");
  EXPECT_EQ(checkPath(h.home + "/root", h.data), "A whole drive cannot be synced. Choose a folder inside it.");
  EXPECT_EQ(checkPath(h.home + "/appdata/new", h.data), "That folder holds Quillmere data and cannot be synced.");
  // A link is no reason to refuse by itself; this one leads to an ordinary folder in home.
  EXPECT_EQ(checkPath(h.home + "/alias/sub", h.data), "");
}

// stat follows links, so a link to a directory counts as one. A missing path gives false.
bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ftruncate sets the length without writing data, so on a file system with sparse files a tree of
// many gigabytes takes hardly any space.
std::string sparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

TEST(Safety, SizeNotesOnRealTrees) {
  test::Sandbox sb;
  const std::string tooMany =
      "This folder has more than 50000 files. Syncing it will take a long time and use a lot of space on every "
      "machine.";
  // 50,000 small files count well within the deadline: the count note, not
  // the took-too-long one.
  std::string many = sb.sub("many");
  // 50 directories of 1000 files make exactly 50,000, which already raises the note. The
  // directories themselves do not count: after one unlink, 49,999 files plus 50 directories stay
  // quiet.
  for (int d = 0; d < 50; d++) {
    std::string dir = many + "/d" + std::to_string(d);
    ASSERT_TRUE(makeDirs(dir));
    for (int i = 0; i < 1000; i++) {
      int fd = ::open((dir + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  EXPECT_EQ(sizeUp(many), tooMany);
  // One file fewer stays under the limit.
  ASSERT_EQ(::unlink((many + "/d0/0").c_str()), 0);
  EXPECT_EQ(sizeUp(many), "");

  // The tree is now below the file limit, so this note can come from nothing but the deadline,
  // which has passed as soon as counting starts.
  EXPECT_EQ(sizeUp(many, SizeLimits{.deadline = 0ns}),
            "This folder is very large (it took too long to count). Syncing it will take a long time and use a lot "
            "of space on every machine.");

  std::string big = sb.sub("big");
  ASSERT_TRUE(makeDirs(big + "/sub"));
  // Neither file reaches the limit alone; 30 + 21 = 51 GiB does, so sizes must add up across
  // subdirectories. The LL matters because 30 << 30 does not fit in a 32-bit int.
  sparse(big + "/a.img", 30LL << 30);
  sparse(big + "/sub/b.img", 21LL << 30);
  EXPECT_EQ(sizeUp(big),
            "This folder is over 50 GB. Syncing it will take a long time and use a lot of space on every machine.");
  // A link to the big tree is not followed.
  std::string linked = sb.sub("linked");
  ASSERT_TRUE(makeDirs(linked));
  ASSERT_EQ(::symlink(big.c_str(), (linked + "/big").c_str()), 0);
  ASSERT_EQ(::symlink((big + "/a.img").c_str(), (linked + "/a.img").c_str()), 0);
  // Following both links would find three files, linked/a.img, big/a.img and big/sub/b.img, and
  // reach the limit of 3. The default limits below would then see 81 GiB.
  EXPECT_EQ(sizeUp(linked, SizeLimits{.files = 3}), "");
  EXPECT_EQ(sizeUp(linked), "");

  // Folders a scan skips are not entered.
  std::string repo = sb.sub("repo");
  ASSERT_TRUE(makeDirs(repo + "/.git/objects"));
  // Twenty files against a limit of ten: the tree passes because .git is left out and main.cc
  // alone is counted.
  for (int i = 0; i < 20; i++) sb.write("repo/.git/objects/" + std::to_string(i), "o");
  sb.write("repo/main.cc", "int main() {}");
  EXPECT_EQ(sizeUp(repo, SizeLimits{.files = 10}), "");
  sparse(repo + "/.git/objects/huge", 60LL << 30);
  EXPECT_EQ(sizeUp(repo), "");
}

TEST(Safety, ContentsNotes) {
  test::Sandbox sb;
  ASSERT_TRUE(makeDirs(sb.sub("empty")));
  EXPECT_EQ(describeContents(sb.sub("empty")), "");
  // A missing folder gives no note, the same as an empty one, so a caller cannot tell them apart
  // by this text.
  EXPECT_EQ(describeContents(sb.sub("missing")), "");
  sb.write("one/a.txt", "a");
  // .git is not counted, which leaves one item and the singular wording.
  ASSERT_TRUE(makeDirs(sb.sub("one/.git")));
  EXPECT_EQ(describeContents(sb.sub("one")), "It already contains 1 item. It will be copied to your other devices too.");
  sb.write("three/a.txt", "a");
  sb.write("three/sub/b.txt", "b");
  // The tree now has four entries, a.txt, sub, sub/b.txt and .hidden, of which the note counts
  // three.
  sb.write("three/.hidden", "c");
  EXPECT_EQ(describeContents(sb.sub("three")),
            "It already contains 3 items. They will be copied to your other devices too.");
}

// An App on a sandbox home with a peer that offers folders.
struct SafetyCommands : ::testing::Test {
  // Declared before app so that the sandbox and the home setting outlive the App that uses them.
  SandboxHome h;
  std::unique_ptr<App> app;
  std::shared_ptr<const Identity> peerID;
  Device peer;

  void SetUp() override {
    ::setenv("QMP_PLATFORM", "linux-desktop", 1);
    AppOptions o;
    o.Engine.LANPort = -1;
    o.Engine.UDPPort = -1;
    auto a = OpenApp(h.data, o);
    ASSERT_TRUE(a) << a.error().message();
    app = std::move(*a);
    auto id = LoadIdentity(h.sb.sub("peer"));
    ASSERT_TRUE(id);
    peerID = std::make_shared<const Identity>(std::move(*id));
    peer = Device{peerID->ID, "laptop", PubString(peerID->Pub)};
    // The peer is made known before its state is reported. The state is passed in by hand because
    // the App is not started and no connection would deliver it.
    app->engine().SetDevices({peer});
    PeerState st;
    st.Name = "laptop";
    // The last number is the folder's size in bytes, 5 GiB here, on which the choice of mode on a
    // phone depends.
    st.Folders = {{"big1", "Films", "Films", 7, 5LL << 30}};
    app->engine().onPeerState(peer.ID, st);
  }
  void TearDown() override {
    app->Stop();
    ::unsetenv("QMP_PLATFORM");
  }
  std::optional<Folder> configured(const std::string& id) {
    // The lambda returns a copy of the folder list, so the search runs on data that later changes
    // to the configuration cannot touch.
    auto fs = app->engine().withConfig([](Config& c) { return c.Folders; });
    for (auto& f : fs)
      if (f.ID == id) return f;
    return std::nullopt;
  }
};

TEST_F(SafetyCommands, JoinFolderMode) {
  EXPECT_EQ(app->JoinFolderMode("nobody", h.home + "/X", "").error().message(),
            "That folder is not offered by any device right now.");
  EXPECT_EQ(app->JoinFolderMode("big1", "/etc/films", "").error().message(),
            "System and application folders cannot be synced (/etc).");
  // Empty mode on a desktop keeps a full copy, however large the folder.
  ASSERT_TRUE(app->JoinFolderMode("big1", h.home + "/Films", ""));
  auto f = configured("big1");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->OnRequest);
  EXPECT_EQ(f->Label, "Films");
  EXPECT_EQ(f->Path, h.home + "/Films");
  EXPECT_EQ(f->Rel, "Films");
  // Nothing in the test created this directory, so joining has to.
  EXPECT_TRUE(isDir(h.home + "/Films"));
  // Joined, it is no longer offered.
  EXPECT_EQ(app->JoinFolderMode("big1", h.home + "/Films2", "").error().message(),
            "That folder is not offered by any device right now.");
}

TEST_F(SafetyCommands, JoinOnRequestByModeAndOnAPhone) {
  // This state replaces the one from SetUp. Folders a and b are 5 GiB and c is 1 MiB, so mode and
  // size can be tested apart.
  PeerState st;
  st.Name = "laptop";
  st.Folders = {{"a", "A", "", 1, 5LL << 30}, {"b", "B", "", 1, 5LL << 30}, {"c", "C", "", 1, 1LL << 20}};
  app->engine().onPeerState(peer.ID, st);
  // The platform is still the desktop, where an empty mode would keep a full copy; the explicit
  // mode decides.
  ASSERT_TRUE(app->JoinFolderMode("a", h.home + "/A", "request"));
  EXPECT_TRUE(configured("a")->OnRequest);
  ::setenv("QMP_PLATFORM", "android-phone", 1);
  // The platform is looked up again after the App was opened, so changing the variable in the
  // middle of a test takes effect.
  ASSERT_TRUE(IsMobile());
  ASSERT_TRUE(app->JoinFolderMode("b", h.home + "/B", ""));
  // On a phone an empty mode goes by size: 5 GiB is fetched on request, while the 1 MiB folder
  // below is kept in full.
  EXPECT_TRUE(configured("b")->OnRequest);
  ASSERT_TRUE(app->JoinFolderMode("c", h.home + "/C", ""));
  EXPECT_FALSE(configured("c")->OnRequest) << "1 MiB is kept in full";
}

TEST_F(SafetyCommands, CheckAndAddFolder) {
  h.sb.write("h/home/Music/a.mp3", "a");
  h.sb.write("h/home/Music/b.mp3", "b");
  auto c = app->CheckFolder(h.home + "/Music");
  EXPECT_EQ(c.Problem, "");
  EXPECT_EQ(c.Note, "It already contains 2 items. They will be copied to your other devices too.");
  // Two files reach a limit of two, and the size note then takes the place of the contents note.
  app->sizeLimits.files = 2;
  EXPECT_EQ(app->CheckFolder(h.home + "/Music").Note,
            "This folder has more than 2 files. Syncing it will take a long time and use a lot of space on every "
            "machine.");
  app->sizeLimits = {};

  // The doubled and the trailing slash must be gone from the stored path, since later checks
  // compare against it.
  ASSERT_TRUE(app->AddFolder(h.home + "//Music/"));
  auto fs = app->engine().withConfig([](Config& c) { return c.Folders; });
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].Label, "Music");
  EXPECT_EQ(fs[0].Path, h.home + "/Music");
  EXPECT_EQ(fs[0].Rel, "Music");
  EXPECT_EQ(fs[0].ID.size(), 16u);

  EXPECT_EQ(app->CheckFolder(h.home + "/Music/Live").Problem, "That folder is inside \"Music\", which is already synced.");
  // The link has another name but resolves to Music, so it is reported as the same folder and not
  // as a new one.
  ASSERT_EQ(::symlink((h.home + "/Music").c_str(), (h.home + "/Tunes").c_str()), 0);
  EXPECT_EQ(app->CheckFolder(h.home + "/Tunes").Problem, "That folder is already synced as \"Music\".");
  EXPECT_EQ(app->AddFolder(h.home).error().message(),
            "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.");
  EXPECT_EQ(app->AddFolder("source:notes").error().message(),
            "This folder can only be synced in the app that offers it.");
  // Until this callback accepts the name, a source: path is refused, as the check above shows.
  app->sourceAvailable = [](const std::string& p) { return p == "source:notes"; };
  ASSERT_TRUE(app->AddFolder("source:notes"));
  fs = app->engine().withConfig([](Config& c) { return c.Folders; });
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[1].Label, "notes");
  EXPECT_EQ(fs[1].Rel, "");

  // fs is a copy taken before the removal, so its ID can still be used here. Once Music is gone,
  // the folder inside it is accepted again.
  app->RemoveFolder(fs[0].ID);
  EXPECT_EQ(app->engine().folderCount(), 1u);
  EXPECT_EQ(app->CheckFolder(h.home + "/Music/Live").Problem, "");
}

}  // namespace
}  // namespace qm
