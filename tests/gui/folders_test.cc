// The folders page: rows from crafted snapshots, the join dialog's checks,
// the drive help of a snap, the path rules of confined installs, and the
// whole page against a real core linked on loopback to a qmnode peer.
#include <sys/socket.h>
#include <sys/xattr.h>
#include <netinet/in.h>

#include "app/linux/folders_page.h"
#include "core/app/app.h"
#include "core/connect/identity.h"
#include "tests/gui/harness.h"
#include "tests/gui/testdata/dialogs.h"

namespace qm::gui::test {
namespace {

// The common starting point: signed in and connected, with no folders of its own and none on
// offer. Each test adds or changes what it needs.
qm::Snapshot signedIn() {
  qm::Snapshot s;
  s.SignedIn = true;
  s.Service.Connected = true;
  s.DeviceName = "desk";
  return s;
}

// The status is the exact text that folderTone turns into "good". File count, size, other devices
// and Missing keep their defaults until a test sets them.
FolderView folder(const std::string& id, const std::string& label, const std::string& path) {
  FolderView f;
  f.ID = id;
  f.Label = label;
  f.Path = path;
  f.Status = "Up to date";
  return f;
}

// Starts with no folders for the empty page, then publishes two for the row texts, and last marks
// one as missing to follow its tone from folderTone to the widget.
TEST(Folders, RowsTonesAndEmptyPage) {
  auto s = signedIn();
  Gui g(s);
  g.start();
  auto& p = *g.win().folders;
  EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(p.stack)), "empty");
  EXPECT_TRUE(gtk_widget_get_visible(p.addButton));
  g.shot("empty");

  // The real home folder is needed because rows shorten it: home + "/Notes" is shown as "~/Notes",
  // while "/srv/alone" stays in full.
  std::string home = getenv("HOME");
  auto one = folder("a", "Notes", home + "/Notes");
  one.Files = 1;
  // Sizes count in thousands: 1500 / 1000 gives "1.5 KB". A count of 1 also checks the singular "1
  // file".
  one.Bytes = 1500;
  // Adds the "also on Laptop" part. The second folder has no other devices, and its subtitle must
  // end after the size.
  one.OnDevices = {"Laptop"};
  auto alone = folder("b", "Alone", "/srv/alone");
  alone.Files = 1;
  alone.Bytes = 1500;
  s.Folders = {one, alone};
  g.core.set(s);
  ASSERT_TRUE(waitFor([&] { return p.mineRows.rows.size() == 2; }, std::chrono::seconds(2)));
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(p.mineRows.rows.at("a").row)),
               "~/Notes\n1 file · 1.5 KB · also on Laptop");
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(p.mineRows.rows.at("b").row)), "/srv/alone\n1 file · 1.5 KB");
  EXPECT_FALSE(gtk_widget_get_visible(p.others));

  // Missing outranks the status: "Up to date" and "Syncing" both become "problem" with it.
  // "Syncing 3 files" and "Waiting for Laptop" have endings that vary, so their beginnings decide,
  // but "Up to date." with a full stop is "off", so that text has to match exactly.
  struct {
    const char* status;
    bool missing;
    const char* tone;
  } tones[] = {{"Up to date", false, "good"},     {"Up to date", true, "problem"},   {"Syncing 3 files", false, "busy"},
               {"Waiting for Laptop", false, "waiting"}, {"Problem: disk full", false, "problem"},
               {"Up to date.", false, "off"},     {"Paused", false, "off"},         {"Syncing", true, "problem"}};
  for (const auto& t : tones) {
    FolderView f = one;
    f.Status = t.status;
    f.Missing = t.missing;
    EXPECT_EQ(folderTone(f), t.tone) << t.status << " missing=" << t.missing;
  }
  // The tone reaches the row's dot.
  s.Folders[0].Missing = true;
  // Folders[0] is "a", whose status text is still "Up to date". The "problem" class can therefore
  // only come from Missing.
  g.core.set(s);
  ASSERT_TRUE(waitFor([&] { return gtk_widget_has_css_class(p.mineRows.rows.at("a").status.dot, "problem"); },
                      std::chrono::seconds(2)));
  for (bool dark : {false, true}) {
    forceColor(dark);
    g.shot("rows");
  }
  forceColor(false);
}

TEST(Folders, BannerWaitsEightSecondsFromStart) {
  auto s = signedIn();
  s.Service.Connected = false;
  s.Folders = {folder("a", "Notes", "/srv/notes")};
  Gui g(s);
  g.start();
  auto& p = *g.win().folders;
  EXPECT_FALSE(compat::bannerRevealed(p.banner));
  // Moves the page's start time back instead of sleeping: with 9 seconds on the clock the
  // eight-second wait is over.
  p.started -= std::chrono::seconds(9);
  // The same snapshot as before, still disconnected; what differs is the time that has passed
  // since the start.
  g.core.set(s);
  ASSERT_TRUE(waitFor([&] { return compat::bannerRevealed(p.banner); }, std::chrono::seconds(2)));
  // The banner slides in, so the picture waits for the movement to finish.
  pump(std::chrono::milliseconds(300));
  g.shot("banner");
  s.Service.Connected = true;
  g.core.set(s);
  EXPECT_TRUE(waitFor([&] { return !compat::bannerRevealed(p.banner); }, std::chrono::seconds(2)));
}

// The join dialog checks every keystroke off the GUI thread; an older check
// that finishes last must not overwrite the newer result.
TEST(Folders, JoinChecksTypedFastShowOnlyTheLast) {
  auto s = signedIn();
  AvailableFolder a;
  a.Folder.Info.ID = "pics";
  a.Folder.Info.Label = "Pictures";
  a.Folder.From = "Laptop";
  a.Folder.Reachable = true;
  std::string home = getenv("HOME");
  // An absolute path in the snapshot; the dialog's entry is expected to show it as "~/Pictures".
  a.SuggestedPath = home + "/Pictures";
  s.Available = {a};
  Gui g(s);
  g.start();
  auto& p = *g.win().folders;
  // There is no wait here, so the first snapshot's rows must be in place when start() returns.
  ASSERT_EQ(p.otherRows.rows.size(), 1u);
  EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(p.otherRows.rows.at("pics").row)), "On Laptop");

  // "/slow" is refused, but its check is held until the later ones are done.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Atomic because the check raises it on its own thread while the test reads it from the GUI
  // thread.
  std::atomic<int> slowSeen{0};
  // Stands in for the core's check. The first field is the refusal shown in the dialog, so an
  // empty FolderCheck means the path is accepted.
  p.host.ops->checkFolder = [&](const std::string& path) {
    if (path == "/slow") {
      // Counted before the wait, so the test can tell that this check is under way and held.
      slowSeen++;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
      return FolderCheck{"This folder is held back", ""};
    }
    if (path == "/bad") return FolderCheck{"This is a system folder", ""};
    return FolderCheck{};
  };
  gtk_widget_activate(p.otherRows.rows.at("pics").btn);
  auto* d = waitDialog("Sync “Pictures” here?");
  ASSERT_NE(d, nullptr);
  // join_ is a weak reference. Locking it keeps the dialog's state alive for as long as the test
  // reads its fields.
  auto join = p.join_.lock();
  ASSERT_TRUE(join && join->entry);
  EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(join->entry))), "~/Pictures");
  // Opening the dialog already runs one check, on the suggested path. The short pump after this
  // leaves time for its result to arrive before the label is examined.
  ASSERT_TRUE(waitFor([&] { return join->checks == 1; }, std::chrono::seconds(1)));
  pump(std::chrono::milliseconds(100));
  EXPECT_FALSE(gtk_widget_get_visible(join->error));
  EXPECT_TRUE(adw_message_dialog_get_response_enabled(d, "sync"));

  // Setting the text emits the entry's change signal just as typing does, so it starts a check.
  gtk_editable_set_text(GTK_EDITABLE(join->entry), "/bad");
  ASSERT_TRUE(waitFor([&] { return gtk_widget_get_visible(join->error); }, std::chrono::seconds(2)));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(join->error)), "This is a system folder");
  EXPECT_TRUE(gtk_widget_has_css_class(join->error, "error"));
  EXPECT_FALSE(adw_message_dialog_get_response_enabled(d, "sync"));
  g.shot("join-refused");

  gtk_editable_set_text(GTK_EDITABLE(join->entry), "/slow");
  // Without this wait the next text could replace "/slow" before its check had begun, and there
  // would be no old result left to arrive late.
  ASSERT_TRUE(waitFor([&] { return slowSeen == 1; }, std::chrono::seconds(2)));
  // The accepted path is typed while "/slow" is still held. Releasing "/slow" only after the error
  // has gone makes its refusal arrive late.
  gtk_editable_set_text(GTK_EDITABLE(join->entry), "~/Pictures here");
  ASSERT_TRUE(waitFor([&] { return !gtk_widget_get_visible(join->error); }, std::chrono::seconds(2)));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // Time for the late refusal to reach the dialog. If it were applied, the error would be visible
  // again and "sync" disabled.
  pump(std::chrono::milliseconds(300));
  EXPECT_FALSE(gtk_widget_get_visible(join->error)) << gtk_label_get_text(GTK_LABEL(join->error));
  EXPECT_TRUE(adw_message_dialog_get_response_enabled(d, "sync"));

  // Blank is no place, even when nothing refuses it.
  gtk_editable_set_text(GTK_EDITABLE(join->entry), "   ");
  ASSERT_TRUE(waitFor([&] { return !adw_message_dialog_get_response_enabled(d, "sync"); }, std::chrono::seconds(2)));

  // "Sync here" joins at the expanded path.
  std::string joinedId, joinedPath;
  // The mode is appended after a bar so that one comparison covers both: the expected path ends in
  // "|", which means an empty mode. The failure returned here supplies the body of the next
  // dialog.
  p.host.ops->joinFolder = [&](const std::string& id, const std::string& path, const std::string& mode) -> Status {
    joinedId = id;
    joinedPath = path + "|" + mode;
    return fail("the disk is full");
  };
  // Has spaces at both ends and a tilde. They must be trimmed and expanded before joinFolder sees
  // the path, giving home + "/Elsewhere/Pictures".
  gtk_editable_set_text(GTK_EDITABLE(join->entry), " ~/Elsewhere/Pictures ");
  // The blank text left "sync" disabled, so the answer has to wait until the new path's check has
  // enabled it again.
  ASSERT_TRUE(waitFor([&] { return adw_message_dialog_get_response_enabled(d, "sync"); }, std::chrono::seconds(2)));
  answer(d, "sync");
  auto* failed = waitDialog("Folder not synced");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(dialogBody(failed), "the disk is full");
  EXPECT_EQ(joinedId, "pics");
  EXPECT_EQ(joinedPath, home + "/Elsewhere/Pictures|");
  answer(failed, "ok");
}

// A snap without the removable-media connection: a fake snapctl on PATH
// answers as the file beside it says.
struct FakeSnap {
  // Holds the script and its marker file. Members are set up before the constructor's body runs,
  // so oldPath is read while PATH is still unchanged.
  qm::test::Sandbox sb;
  std::string oldPath = getenv("PATH");
  FakeSnap(bool connected) {
    // The script exits with 2 for any other request. For the expected one its exit status is that
    // of the file test: 0 when "connected" lies beside the script, 1 when it doesn't.
    sb.write("bin/snapctl", "#!/bin/sh\n[ \"$1 $2\" = \"is-connected removable-media\" ] || exit 2\n"
                            "[ -e \"$(dirname \"$0\")/connected\" ]\n");
    // The shell script must be executable to be run by name through PATH.
    chmod(sb.sub("bin/snapctl").c_str(), 0755);
    set(connected);
    // The sandbox goes in front so that this snapctl is found before an installed one. The change
    // holds for the whole process and its children.
    setenv("PATH", (sb.sub("bin") + ":" + oldPath).c_str(), 1);
    setenv("SNAP_NAME", "quillmere", 1);
  }
  // The marker file is the only state, so a test can switch the connection while the window runs.
  // Removing a file that isn't there fails without effect, which is what happens on construction
  // with false.
  void set(bool connected) {
    if (connected)
      sb.write("bin/connected", "");
    else
      unlink(sb.sub("bin/connected").c_str());
  }
  // The environment belongs to the process, so it is put back for the tests that run after this
  // one.
  ~FakeSnap() {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("SNAP_NAME");
  }
};

TEST(Folders, DrivesGroupInASnapUntilConnected) {
  // Declared before the Gui and so destroyed after it: the window has the snap environment for its
  // whole life.
  FakeSnap snap(false);
  EXPECT_FALSE(drivesReachable());
  auto s = signedIn();
  s.Folders = {folder("usb", "USB", "/mnt/usb/stick"), folder("a", "Notes", "/srv/notes")};
  Gui g(s);
  int rescans = 0;
  g.start();
  auto& p = *g.win().folders;
  p.host.ops->rescanFolders = [&] { rescans++; };
  EXPECT_FALSE(p.drivesOK);
  EXPECT_TRUE(gtk_widget_get_visible(p.drives));
  // Nonzero while the poll is running; it must be back at 0 once the drives can be reached.
  EXPECT_NE(p.drivesPoll, 0u);
  for (bool dark : {false, true}) {
    forceColor(dark);
    g.shot("drives");
  }
  forceColor(false);

  g_signal_emit_by_name(p.copyButton, "clicked");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(p.copyButton)), "Copied");
  std::string clip;
  bool read = false;
  // The clipboard answers later through the main loop. The plus sign turns the lambda into a plain
  // function pointer, which can't capture, so the two locals travel in a heap-allocated pair.
  gdk_clipboard_read_text_async(gtk_widget_get_clipboard(p.copyButton), nullptr,
                                +[](GObject* src, GAsyncResult* res, gpointer data) {
                                  // Takes over the pair allocated in the call, so it is freed when
                                  // the callback returns.
                                  std::unique_ptr<std::pair<std::string*, bool*>> out(
                                      static_cast<std::pair<std::string*, bool*>*>(data));
                                  char* t = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(src), res, nullptr);
                                  // A failed read gives null and leaves clip empty. The flag is
                                  // set either way, so the wait ends and the comparison reports
                                  // the failure.
                                  if (t) *out->first = t;
                                  g_free(t);
                                  *out->second = true;
                                },
                                new std::pair<std::string*, bool*>(&clip, &read));
  ASSERT_TRUE(waitFor([&] { return read; }, std::chrono::seconds(2)));
  EXPECT_EQ(clip, "sudo snap connect quillmere:removable-media");

  // The poll (every 5 s; shortened here) notices the connection.
  p.pollDrives(false);
  // A running timeout keeps the interval it was started with, so the poll is stopped, given 200 ms
  // and then started again.
  p.drivesEveryMs = 200;
  p.pollDrives(true);
  // Long enough for a 200 ms poll to run while there is still no connection: the group must stay
  // and no rescan may happen.
  pump(std::chrono::milliseconds(500));
  EXPECT_TRUE(gtk_widget_get_visible(p.drives));
  EXPECT_EQ(rescans, 0);
  snap.set(true);
  ASSERT_TRUE(waitFor([&] { return !gtk_widget_get_visible(p.drives); }, std::chrono::seconds(3)));
  EXPECT_TRUE(p.drivesOK);
  // The connection leads to one rescan, not one for each poll, since the poll ends at that point.
  EXPECT_EQ(rescans, 1);
  EXPECT_EQ(p.drivesPoll, 0u);
}

TEST(Folders, ChosenFolderInConfinedInstalls) {
  std::string home = getenv("HOME");
  // Only the first name below the home folder counts. ".secret" hides everything under it,
  // "Documents/.git" is not hidden, and neither is ".." in spite of its leading dot, nor the home
  // folder itself.
  EXPECT_TRUE(hiddenInHome(home + "/.secret"));
  EXPECT_TRUE(hiddenInHome(home + "/.secret/sub"));
  EXPECT_FALSE(hiddenInHome(home + "/Documents/.git"));
  EXPECT_FALSE(hiddenInHome(home + "/../x"));
  EXPECT_FALSE(hiddenInHome(home));
  // Outside a snap every path is itself.
  EXPECT_EQ(chosenFolder("/media/usb").path, "/media/usb");
  // The path has the portal's form, but no snap is in place yet. A path of the same form gives
  // true below, once FakeSnap is set up.
  EXPECT_FALSE(viaPortal("/run/user/1000/doc/abc/x"));

  FakeSnap snap(false);
  // When the folder can't be used, the result has a heading and a message to show. A usable
  // folder, such as the one in the home folder below, comes back as its path.
  EXPECT_EQ(chosenFolder("/media/usb").heading, "Quillmere can’t reach this drive yet");
  EXPECT_NE(chosenFolder("/media/usb").message.find("\n\nsudo snap connect quillmere:removable-media"),
            std::string::npos);
  EXPECT_EQ(chosenFolder(home + "/Music").path, home + "/Music");
  // Takes the name right after the document's ID: ".hidden" here, not "deeper". With nothing after
  // the ID the name is empty.
  EXPECT_EQ(portalName("/run/user/1000/doc/abc/.hidden/deeper"), ".hidden");
  EXPECT_EQ(portalName("/run/user/1000/doc/abc"), "");

  // A portal path with the host path attribute: a sandbox tree.
  qm::test::Sandbox sb;
  std::string item = sb.sub("run/user/1000/doc/ab12/Photos");
  // Creates the item and a folder inside it in one go; both are looked up below.
  ASSERT_TRUE(makeDirs(item + "/2024"));
  std::string hidden = home + "/.photos";
  // The stored value includes the closing zero byte, hence size() + 1, yet portalHost must return
  // the path without it. Some file systems refuse such attributes, and then the rest of this test
  // is skipped.
  if (setxattr(item.c_str(), "user.document-portal.host-path", hidden.c_str(), hidden.size() + 1, 0) != 0)
    GTEST_SKIP() << "user extended attributes refused here: " << strerror(errno);
  EXPECT_EQ(portalHost(item), hidden);
  // Only the item carries the attribute. For a path below it, portalHost has to find it on the
  // parent and append the rest, "/2024".
  EXPECT_EQ(portalHost(item + "/2024"), hidden + "/2024");
  // viaPortal needs the portal's own prefix; the sandbox tree stands in
  // for it through a path that has it.
  std::string portal = "/run/user/1000/doc/ab12/Photos";
  // Nothing has to exist at this path: the form of the path alone decides.
  EXPECT_TRUE(viaPortal(portal));
  // The host folder does not exist: the hidden-folder message.
  auto c = chosenFolder("/run/user/1000/doc/zz/.dotfolder");
  EXPECT_EQ(c.heading, "This folder can’t be synced");
  EXPECT_NE(c.message.find("hidden folders at the top of your home folder"), std::string::npos);
  // No host, not hidden, no drive access: either place may be meant.
  c = chosenFolder("/run/user/1000/doc/zz/Music");
  EXPECT_EQ(c.heading, "Quillmere can’t reach this folder yet");
  // The same path gets a different answer after this, so chosenFolder must look at the connection
  // when it is called and not keep an earlier result.
  snap.set(true);
  c = chosenFolder("/run/user/1000/doc/zz/Music");
  EXPECT_EQ(c.heading, "This folder can’t be synced");
  EXPECT_NE(c.message.find("Choose a folder in your home folder or on another drive."), std::string::npos);
}

// ---- A real core, linked on loopback to a qmnode peer.

int freeUdpPort() {
  // Leaves the port at 0 so that the system picks a free one, then reads back which it was.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Tells getsockname how much room there is; the call writes the actual length back.
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // Closed so that the core and the peer can bind the port themselves.
  close(fd);
  return ntohs(a.sin_port);
}

// Runs qmnode as a child process for as long as the object lives. Its output goes to a file, which
// the tests print when an expectation fails.
struct Peer {
  GSubprocess* proc = nullptr;
  std::string out;
  Peer(const std::string& data, const std::string& folderId, const std::string& dir, int beaconPort,
       const std::string& out)
      : out(out) {
    GSubprocessLauncher* l = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE);
    g_subprocess_launcher_set_stdout_file_path(l, out.c_str());
    // Needs a name of its own: argv keeps only the pointer, which must stay valid until the
    // process has been started.
    std::string bp = std::to_string(beaconPort);
    // Beacons go to the loopback network's broadcast address, so the peer is found without using a
    // real network. The closing null ends the list.
    const char* argv[] = {QMNODE_PATH, "--data", data.c_str(), "--any-ports", "--lan-host", "127.0.0.1",
                          "--beacon-port", bp.c_str(), "--beacon-to", "127.255.255.255",
                          "--folder", folderId.c_str(), dir.c_str(), "--for", "55", nullptr};
    // Gives null if the program can't be started, and stop() then has nothing to do.
    proc = g_subprocess_launcher_spawnv(l, argv, nullptr);
    g_object_unref(l);
  }
  // Waits for the process to end, so the peer is gone when this returns. Clearing proc lets the
  // destructor call it again after a test has stopped the peer itself.
  void stop() {
    if (!proc) return;
    g_subprocess_send_signal(proc, SIGTERM);
    g_subprocess_wait(proc, nullptr, nullptr);
    g_object_unref(proc);
    proc = nullptr;
  }
  ~Peer() { stop(); }
};

// Both devices, as the account's device list has them.
std::string devicesJson(const Identity& desk, const Identity& node) {
  // Writes one entry with the public key in its text form. Values are put in as they are, which
  // suits the plain names used here.
  auto one = [](const Identity& id, const char* name) {
    return "{\"id\": \"" + id.ID + "\", \"name\": \"" + name + "\", \"pub\": \"" + PubString(id.Pub) +
           "\", \"platform\": \"linux-laptop\"}";
  };
  return "{\"devices\": [" + one(desk, "desk") + ", " + one(node, "node") + "]}";
}

// One window and one peer go through a folder's whole life: offered, joined, edited on both sides,
// recovered, a second folder added and stopped, and last the peer going offline. Each stage builds
// on the files and rows that the one before it left.
TEST(Folders, WithARealPeer) {
  qm::test::Sandbox sb;
  std::string home = getenv("HOME");
  std::string ours = sb.sub("ours"), nodeData = sb.sub("node"), nodeDir = sb.sub("node-pictures");
  for (auto* d : {&ours, &nodeData, &nodeDir}) ASSERT_TRUE(makeDirs(*d));
  // Both IDs are needed before either side runs, because each side's peers.json lists the two of
  // them. The core and the node later open these same directories and so have these identities.
  auto us = LoadIdentity(ours);
  auto them = LoadIdentity(nodeData);
  ASSERT_TRUE(us && them);
  ASSERT_TRUE(writeFileAtomic(ours + "/peers.json", devicesJson(*us, *them)));
  ASSERT_TRUE(writeFileAtomic(nodeData + "/peers.json", devicesJson(*us, *them)));
  // Written before the node starts, so both files are part of what it has to offer.
  sb.write("node-pictures/Photos/2024/x.jpg", "first picture");
  sb.write("node-pictures/notes.txt", "kept on the node");
  int beacons = freeUdpPort();

  AppOptions ao;
  ao.Service = "http://127.0.0.1:9";  // never reached: not signed in
  ao.Engine.LANHost = "127.0.0.1";
  ao.Engine.AnyPorts = true;
  // The node gets the same number through --beacon-port; sharing it is how the two find each
  // other.
  ao.Engine.BeaconPort = beacons;
  ao.Engine.UDPPort = -1;
  ao.Engine.NoPortMap = true;
  auto opened = OpenApp(ours, ao);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<App> core(std::move(*opened));
  // Set before Start(), and the same address as the node's --beacon-to.
  core->engine().beaconTargets = [] { return std::vector<std::string>{"127.255.255.255"}; };
  ASSERT_TRUE(core->Start());

  Gui g(qm::Snapshot{});
  g.useCore(core);
  g.start();
  auto& w = g.win();
  auto& p = *w.folders;
  // Started once the window is up, so the offer has to reach a page that is already showing. The
  // second argument is the folder's ID, which is also the key of its row.
  Peer node(nodeData, "Pictures", nodeDir, beacons, sb.sub("node.out"));

  // Offered, then joined at the suggested place.
  ASSERT_TRUE(waitFor([&] { return p.otherRows.rows.count("Pictures") == 1; }, std::chrono::seconds(20)))
      << sb.read("node.out");
  GtkWidget* offer = p.otherRows.rows.at("Pictures").row;
  // The row can appear before its subtitle has settled, hence a second wait.
  ASSERT_TRUE(waitFor([&] { return std::string(adw_action_row_get_subtitle(ADW_ACTION_ROW(offer))) == "On node"; },
                      std::chrono::seconds(5)));
  g_signal_emit_by_name(p.otherRows.rows.at("Pictures").btn, "clicked");
  auto* d = waitDialog("Sync “Pictures” here?");
  ASSERT_NE(d, nullptr);
  auto join = p.join_.lock();
  ASSERT_TRUE(join);
  EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(join->entry))), "~/Pictures");
  // A refused place: the check's own text, in red, and no "Sync here".
  gtk_editable_set_text(GTK_EDITABLE(join->entry), "/");
  ASSERT_TRUE(waitFor([&] { return gtk_widget_get_visible(join->error); }, std::chrono::seconds(3)));
  // Compared with the core's own answer, so the wording of the refusal can change without touching
  // this test.
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(join->error))), core->CheckFolder("/").Problem);
  EXPECT_FALSE(adw_message_dialog_get_response_enabled(d, "sync"));
  gtk_editable_set_text(GTK_EDITABLE(join->entry), "~/Pictures");
  ASSERT_TRUE(waitFor([&] { return adw_message_dialog_get_response_enabled(d, "sync"); }, std::chrono::seconds(3)));
  answer(d, "sync");
  ASSERT_TRUE(waitFor([&] { return p.mineRows.rows.count("Pictures") == 1; }, std::chrono::seconds(10)));
  // Stays in use through later updates, so the row has to be kept and not rebuilt while the folder
  // syncs.
  auto& row = p.mineRows.rows.at("Pictures");
  ASSERT_TRUE(waitFor(
      [&] {
        // Both parts are tested in one predicate because they can change at different moments; the
        // wait ends when they hold together.
        return std::string(gtk_label_get_text(GTK_LABEL(row.status.text))) == "Up to date" &&
               std::string(adw_action_row_get_subtitle(ADW_ACTION_ROW(row.row))).find("also on node") !=
                   std::string::npos;
      },
      std::chrono::seconds(20)))
      << gtk_label_get_text(GTK_LABEL(row.status.text)) << " / " << adw_action_row_get_subtitle(ADW_ACTION_ROW(row.row));
  // The node may offer the folder before its own first scan has indexed
  // every file: "Up to date" then holds for what it announced so far, and the
  // rest follows with its next announcement.
  // On a failure: what was pulled from the node against what it announced.
  EXPECT_TRUE(waitFor([&] { return readFile(home + "/Pictures/Photos/2024/x.jpg").value_or("") == "first picture"; },
                      std::chrono::seconds(20)))
      << [&] {
    // The text is put together only when the expectation fails. If the core has no view of the
    // peer, it is just the node's output.
    std::string o;
    if (auto v = core->engine().peerView(them->ID)) {
      for (auto& [k, gen] : v->synced) o += "pulled " + k + " at " + std::to_string(gen) + "\n";
      if (v->state)
        for (auto& f : v->state->Folders) o += "announced " + f.ID + " at " + std::to_string(f.Gen) + "\n";
    }
    return o + sb.read("node.out");
  }();
  // Settled again once the files are in.
  EXPECT_TRUE(waitFor(
      [&] {
        return std::string(gtk_label_get_text(GTK_LABEL(row.status.text))) == "Up to date" &&
               gtk_widget_has_css_class(row.status.dot, "good");
      },
      std::chrono::seconds(20)))
      << gtk_label_get_text(GTK_LABEL(row.status.text));

  // A picture edited here reaches the node; the node then overwrites it and
  // deletes another file: both old copies land in the recovery bin (a
  // version that came from the node is not kept: the node still has it),
  // counted on the badge, and one is restored from it.
  ASSERT_TRUE(writeFileAtomic(home + "/Pictures/Photos/2024/x.jpg", "edited here"));
  // The node must have the edit before it writes its own version. "second picture" then follows
  // "edited here" instead of competing with it.
  ASSERT_TRUE(waitFor([&] { return readFile(nodeDir + "/Photos/2024/x.jpg").value_or("") == "edited here"; },
                      std::chrono::seconds(20)))
      << sb.read("node.out");
  sb.write("node-pictures/Photos/2024/x.jpg", "second picture");
  ASSERT_EQ(::unlink((nodeDir + "/notes.txt").c_str()), 0);
  ASSERT_TRUE(waitFor(
      [&] {
        return readFile(home + "/Pictures/Photos/2024/x.jpg").value_or("") == "second picture" &&
               !pathExists(home + "/Pictures/notes.txt");
      },
      std::chrono::seconds(20)))
      << sb.read("node.out");
  // One for the overwritten picture and one for the deleted notes.
  ASSERT_TRUE(waitFor([&] { return std::string(gtk_label_get_text(GTK_LABEL(w.recBadge))) == "2"; },
                      std::chrono::seconds(10)))
      << gtk_label_get_text(GTK_LABEL(w.recBadge));
  w.show("recovered");
  auto& rp = *w.recovered;
  ASSERT_TRUE(waitFor([&] { return rp.rows.order.size() == 2; }, std::chrono::seconds(5)));
  std::string pic, notes;
  // The bin's files are keyed by their path there, which isn't known beforehand. With two entries,
  // the one that isn't the picture is the notes.
  for (auto& [path, f] : rp.files) (f.Rel == "Photos/2024/x.jpg" ? pic : notes) = path;
  ASSERT_FALSE(pic.empty());
  ASSERT_FALSE(notes.empty());
  // Finding the text at position 0 means the subtitle starts with it; the time of day after "today
  // " is left open.
  EXPECT_EQ(std::string(adw_action_row_get_subtitle(ADW_ACTION_ROW(rp.rows.rows.at(pic)))).rfind(
                "Pictures › Photos › 2024 · today ", 0),
            0u)
      << adw_action_row_get_subtitle(ADW_ACTION_ROW(rp.rows.rows.at(pic)));
  {
    // In place before the restore, and only for this block, so that the toast's button reaches it
    // and not a real file manager.
    FakeFileManager fm;
    rp.restore(pic);
    // Waits for both the toast and the row's removal, because the checks below read the toast at
    // once.
    ASSERT_TRUE(waitFor([&] { return w.lastToast && rp.rows.rows.count(pic) == 0; }, std::chrono::seconds(5)));
    EXPECT_STREQ(adw_toast_get_title(w.lastToast), "Restored “x.jpg”");
    // The synced file is newer, so the copy comes back beside it.
    std::string back = home + "/Pictures/Photos/2024/x (recovered).jpg";
    EXPECT_EQ(readFile(back).value_or(""), "edited here");
    g_signal_emit_by_name(w.lastToast, "button-clicked");
    ASSERT_TRUE(waitFor([&] { return !fm.shown.empty(); }, std::chrono::seconds(5)));
    // Builds the expected address with GLib because the spaces in the name have to be escaped. The
    // string is the caller's to free.
    char* uri = g_filename_to_uri(back.c_str(), nullptr, nullptr);
    EXPECT_EQ(fm.shown[0], std::string("ShowItems ") + uri);
    g_free(uri);
  }
  g_action_group_activate_action(G_ACTION_GROUP(w.win), "delete-recovered", g_variant_new_string(notes.c_str()));
  auto* del = waitDialog("Delete this copy now?");
  ASSERT_NE(del, nullptr);
  answer(del, "yes");
  // Restoring took one row and deleting takes the other. An empty bin must switch the page to
  // "empty" and hide the badge.
  ASSERT_TRUE(waitFor([&] { return rp.rows.rows.empty(); }, std::chrono::seconds(5)));
  EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(rp.stack)), "empty");
  EXPECT_TRUE(waitFor([&] { return !gtk_widget_get_visible(w.recBadge); }, std::chrono::seconds(5)));
  w.show("folders");

  // Adding: the refusals carry the check's text; a folder of 3 items asks.
  p.chooseFolder = [](GtkWindow*, const std::string&, const std::string&, std::function<void(const std::string&)> done) {
    // Answers at once with the home folder, in place of a file chooser that would wait for a
    // person.
    done(getenv("HOME"));
  };
  g_signal_emit_by_name(p.addButton, "clicked");
  auto* refused = waitDialog("This folder can’t be synced");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(dialogBody(refused), core->CheckFolder(home).Problem);
  // Guards the comparison above, which would also hold if both texts were empty.
  EXPECT_FALSE(dialogBody(refused).empty());
  answer(refused, "ok");
  // Goes straight to the step that follows the chooser.
  p.addChosen("/");
  refused = waitDialog("This folder can’t be synced");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(dialogBody(refused), core->CheckFolder("/").Problem);
  answer(refused, "ok");

  std::string docs = home + "/Docs";
  ASSERT_TRUE(makeDirs(docs));
  // Three files give the check something to mention: a note, not a refusal, which is why the page
  // asks before adding.
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) ASSERT_TRUE(writeFileAtomic(docs + "/" + f, f));
  p.addChosen(docs);
  auto* ask = waitDialog("Sync “Docs”?");
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(dialogBody(ask), core->CheckFolder(docs).Note);
  EXPECT_FALSE(dialogBody(ask).empty());
  g.shot("add-ask");
  answer(ask, "yes");
  // "Pictures" is the first folder and "Docs" the second.
  ASSERT_TRUE(waitFor([&] { return p.folders.size() == 2; }, std::chrono::seconds(10)));
  std::string docsId;
  // The new folder's ID isn't known beforehand, so it is looked up by label.
  for (auto& [id, f] : p.folders)
    if (f.Label == "Docs") docsId = id;
  ASSERT_FALSE(docsId.empty());
  // The peer is offered it (it syncs there once joined; the page shows it
  // as also on the node's list only after that).
  EXPECT_EQ(p.folders.at(docsId).Path, docs);

  // Stop syncing: the row goes, the files stay.
  w.show("folders");
  g_action_group_activate_action(G_ACTION_GROUP(w.win), "stop-folder", g_variant_new_string(docsId.c_str()));
  auto* stop = waitDialog("Stop syncing “Docs”?");
  ASSERT_NE(stop, nullptr);
  answer(stop, "yes");
  ASSERT_TRUE(waitFor([&] { return p.mineRows.rows.count(docsId) == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(pathExists(docs + "/a.txt"));

  // Computers: this one first, the peer on this network, then offline.
  auto& devs = *w.devices;
  ASSERT_TRUE(waitFor([&] { return devs.rows.order.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(devs.rows.order[0], us->ID);
  auto& peerRow = devs.rows.rows.at(them->ID);
  EXPECT_TRUE(waitFor(
      [&] { return std::string(gtk_label_get_text(GTK_LABEL(peerRow.status.text))) == "Connected on this network"; },
      std::chrono::seconds(5)))
      << gtk_label_get_text(GTK_LABEL(peerRow.status.text));
  // Returns once the process has ended, but the core notices the loss in its own time, hence the
  // long wait. Only the start of the text is compared, as a "last seen" part may follow.
  node.stop();
  EXPECT_TRUE(waitFor(
      [&] { return std::string(gtk_label_get_text(GTK_LABEL(peerRow.status.text))).rfind("Offline", 0) == 0; },
      std::chrono::seconds(20)))
      << gtk_label_get_text(GTK_LABEL(peerRow.status.text));

  // The window's side stops before the core it reads from.
  g.app->st->stop();
  core->Stop();
}

}  // namespace
}  // namespace qm::gui::test
