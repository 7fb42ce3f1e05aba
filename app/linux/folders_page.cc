/*
 * Shows the folders synced on this computer and those other computers offer, and carries out
 * adding, joining, stopping and opening them. update() redraws the page from a snapshot and keeps
 * copies by ID, which later button and menu actions look up. A picked path passes through
 * chosenFolder(), then the core's checkFolder, before addFolder or joinFolder gets it. Core calls
 * that report back do so through runAsync, whose second function tests the shared alive flag
 * before it touches the page. In a snap, drivesOK records whether other drives are reachable and
 * decides if the help group shows and the timer runs.
 */
#include "app/linux/folders_page.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/linux/compat.h"
#include "app/linux/format.h"
#include "app/linux/state.h"
#include "core/config/home.h"

namespace qm::gui {

using namespace parts;

// The help text, the command row and its Copy button all use this one string, so the command shown
// and the command copied can't drift apart.
const char* const kSnapConnect = "sudo snap connect quillmere:removable-media";

namespace {

const char* kCantSync = "This folder can’t be synced";
const char* kDriveHeading = "Quillmere can’t reach this drive yet";
// Stops short of the command: driveMessage() and the drives group each add their own ending.
const char* kDriveHelp =
    "Quillmere needs permission to reach other drives. In Settings, open Apps, then Quillmere, and turn on "
    "“Read/write files on removable storage devices”.";
const char* kHiddenMessage =
    "Quillmere can’t reach hidden folders at the top of your home folder (names that start with a dot). Choose "
    "another folder, or move this one into a folder such as Documents.";

std::string driveMessage() { return std::string(kDriveHelp) + " Or run:\n\n" + kSnapConnect; }

// Tests that the variable exists, not what it holds; snapd sets it for the programs it runs.
bool inSnap() { return std::getenv("SNAP_NAME") != nullptr; }

// Trailing slashes go first, so "/home/u/Docs//" gives "Docs" and not an empty name. The size test
// keeps a lone "/" from being stripped to nothing before rfind.
std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string curly(const std::string& s) { return "“" + s + "”"; }

// The answer when the host has no ops, or when the one function needed is not set.
Status notAvailable() { return fail("Not available"); }

}  // namespace

// A missing folder is a problem whatever its status says, so that test comes first. The rest
// matches the wording of the status itself: rewording a status in the core without changing this
// drops the folder to "off".
std::string folderTone(const qm::FolderView& f) {
  if (f.Missing || startsWith(f.Status, "Problem")) return "problem";
  if (startsWith(f.Status, "Syncing")) return "busy";
  if (startsWith(f.Status, "Waiting")) return "waiting";
  if (f.Status == "Up to date") return "good";
  return "off";
}

// Outside a snap the answer is yes without running anything. Inside one it waits for snapctl to
// finish, so callers ask when they need the answer and keep it. If snapctl can't be started, the
// drives count as out of reach.
bool drivesReachable() {
  if (!inSnap()) return true;
  // The argument vector goes to the program as it is: no shell.
  const char* argv[] = {"snapctl", "is-connected", "removable-media", nullptr};
  int status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, nullptr))
    return false;
  // The status is the raw wait status, not an exit code. This call is true just for a normal exit
  // with code 0, which is how snapctl reports a connected plug.
  return g_spawn_check_wait_status(status, nullptr);
}

// Compares text and never looks at the disk. The closing slashes matter: "/mnt/usb" matches,
// "/mnt2/usb" does not.
bool onOtherDrive(const std::string& path) {
  for (const char* p : {"/media/", "/mnt/", "/run/media/"})
    if (startsWith(path, p)) return true;
  return false;
}

// In a snap, the file chooser can hand over a document portal path such as
// /run/user/1000/doc/ab12/Photos instead of the folder's real one.
bool viaPortal(const std::string& path) {
  return inSnap() && startsWith(path, "/run/user/") && path.find("/doc/") != std::string::npos;
}

namespace {
// The pieces after the first "/doc/": document ID, item name, the rest.
std::vector<std::string> portalPieces(const std::string& path) {
  // For "/run/user/1000/doc/ab12/Photos/2024/May" this gives "ab12", "Photos" and "2024/May"; the
  // 5 skips "/doc/" itself. A path that ends at the item gives two pieces, one that ends at the ID
  // a single piece. A slash after the item adds an empty third piece, which portalHost() has to
  // allow for.
  auto at = path.find("/doc/");
  if (at == std::string::npos) return {};
  std::string tail = path.substr(at + 5);
  std::vector<std::string> out;
  while (out.size() < 2) {
    auto slash = tail.find('/');
    if (slash == std::string::npos) {
      out.push_back(tail);
      return out;
    }
    out.push_back(tail.substr(0, slash));
    tail = tail.substr(slash + 1);
  }
  out.push_back(tail);
  return out;
}
}  // namespace

std::string portalName(const std::string& path) {
  auto p = portalPieces(path);
  return p.size() >= 2 ? p[1] : "";
}

// Finds the real path behind a portal path, or "" when it can't be learned. The portal offers it
// as an extended attribute of the item, so the attribute is read at ID and name, and whatever lies
// below the item is appended afterwards.
std::string portalHost(const std::string& path) {
  auto p = portalPieces(path);
  if (p.size() < 2 || p[1].empty()) return "";
  std::string item = path.substr(0, path.find("/doc/") + 5) + p[0] + "/" + p[1];
  char buf[4096];
  ssize_t n = getxattr(item.c_str(), "user.document-portal.host-path", buf, sizeof buf);
  // Covers a missing attribute, a file system without attributes and a value longer than the
  // buffer: each of these gives -1.
  if (n <= 0) return "";
  // The value need not end in a NUL, so its length comes from n. NULs that are there must go, or
  // they would end up in the middle of the path once p[2] is appended.
  std::string host(buf, static_cast<size_t>(n));
  while (!host.empty() && host.back() == '\0') host.pop_back();
  if (host.empty()) return "";
  if (p.size() == 3 && !p[2].empty()) host = (std::filesystem::path(host) / p[2]).string();
  return host;
}

// Works on the text of the path, without following links. With home /home/u, "/home/u/.config/x"
// becomes ".config/x" and counts. "/home/u" itself becomes "." and "/home/x" becomes "../x", so
// neither does. "Docs/.git" doesn't count either, as just the top level of the home folder
// matters.
bool hiddenInHome(const std::string& path) {
  auto home = HomeDir();
  if (!home || home->empty()) return false;
  std::string rel = std::filesystem::path(path).lexically_relative(*home).string();
  return startsWith(rel, ".") && !startsWith(rel, "..") && rel != ".";
}

// Decides whether a folder can be used; callers test heading, which is empty on success. An
// ordinary path passes unless it is on another drive that can't be reached. A portal path must be
// traced to its real folder, and the refusals below run from the most certain cause to the least,
// so their order picks the message.
Chosen chosenFolder(const std::string& path) {
  if (onOtherDrive(path) && !drivesReachable()) return {"", kDriveHeading, driveMessage()};
  if (!viaPortal(path)) return {path, "", ""};
  std::string host = portalHost(path);
  if (!host.empty()) {
    // Knowing the real path is not enough: opening the folder shows whether this process can read
    // it directly, without the portal.
    GDir* d = g_dir_open(host.c_str(), 0, nullptr);
    if (d) {
      g_dir_close(d);
      return {host, "", ""};
    }
  }
  // Asked once and kept, because each call starts a program and two tests below need the answer.
  bool reach = drivesReachable();
  if (!host.empty() && onOtherDrive(host) && !reach) return {"", kDriveHeading, driveMessage()};
  if (!host.empty() && hiddenInHome(host)) return {"", kCantSync, kHiddenMessage};
  // With no real path known, the item's name is the one clue left that the folder is hidden.
  if (host.empty() && startsWith(portalName(path), ".")) return {"", kCantSync, kHiddenMessage};
  // Here either the real path is known and is neither hidden nor on an unreachable drive, or drive
  // access is granted and can't be the cause. What remains after this is an unknown path without
  // drive access, so the last message has to cover both possibilities.
  if (!host.empty() || reach)
    return {"", kCantSync,
            "Choose a folder in your home folder or on another drive. Quillmere can’t reach hidden folders at the top "
            "of your home folder (names that start with a dot)."};
  return {"", "Quillmere can’t reach this folder yet",
          "If it’s on another drive: " + driveMessage() + "\n\nIf not, choose a folder in your home folder."};
}

// A widget that is already gone has set its pointer to null and is skipped. For one that still
// lives, the registration made in join() must be taken back, or GObject would later write null
// into this freed struct.
JoinDialog::~JoinDialog() {
  for (GtkWidget** w : {&dialog, &entry, &error, &choose})
    if (*w) g_object_remove_weak_pointer(G_OBJECT(*w), reinterpret_cast<gpointer*>(w));
}

// Builds the widgets once; update() fills them. The click handlers hold a plain pointer to this
// page, so the page has to outlive any click on its buttons.
FoldersPage::FoldersPage(PageHost h) : host(std::move(h)), chooseFolder(compat::chooseFolder) {
  if (host.st) started = host.st->started();
  addButton = iconButton("list-add-symbolic", "Add folder");
  gtk_widget_remove_css_class(addButton, "flat");
  g_signal_connect_swapped(addButton, "clicked", G_CALLBACK(+[](FoldersPage* p) { p->addFolder(); }), this);
  banner = compat::banner(
      "Not connected to the Quillmere service. Computers on this network still sync. Others are reached again once "
      "the connection is back.");
  stack = gtk_stack_new();
  GtkWidget* empty = statusPage("folder-symbolic", "No folders yet",
                                "Add a folder from this computer, or add one on another computer signed in to the "
                                "same account and it will show up here.");
  GtkWidget* add = textButton("Add folder", {"pill", "suggested-action"});
  gtk_widget_set_halign(add, GTK_ALIGN_CENTER);
  g_signal_connect_swapped(add, "clicked", G_CALLBACK(+[](FoldersPage* p) { p->addFolder(); }), this);
  adw_status_page_set_child(ADW_STATUS_PAGE(empty), add);
  // update() switches the stack by the names "empty" and "list", so they must stay the same in
  // both places.
  gtk_stack_add_named(GTK_STACK(stack), empty, "empty");

  GtkWidget* page = adw_preferences_page_new();
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group(
      nullptr, "Each folder here is kept the same on your other computers that have it.")));

  drives = group("Folders on other drives", (std::string(kDriveHelp) + " Or run this command:").c_str());
  GtkWidget* list = gtk_list_box_new();
  gtk_widget_add_css_class(list, "boxed-list");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  GtkWidget* cmd = actionRow(kSnapConnect, "");
  gtk_widget_add_css_class(cmd, "monospace");
  // Selectable titles came with libadwaita 1.3; the Copy button does the
  // same job where they are missing.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(cmd), "title-selectable"))
    g_object_set(cmd, "title-selectable", TRUE, nullptr);
  copyButton = textButton("Copy");
  g_signal_connect(copyButton, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                     gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(b)), kSnapConnect);
                     gtk_button_set_label(b, "Copied");
                   }),
                   nullptr);
  adw_action_row_add_suffix(ADW_ACTION_ROW(cmd), copyButton);
  gtk_list_box_append(GTK_LIST_BOX(list), cmd);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(drives), list);
  // Hidden until update() finds a synced folder on a drive that can't be reached.
  gtk_widget_set_visible(drives, FALSE);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(drives));

  mine = group("On this computer", nullptr);
  others = group("On your other computers", nullptr);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(mine));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(others));
  gtk_stack_add_named(GTK_STACK(stack), page, "list");
  // The row sets need their group and a way to get the widget out of a row before the first
  // update() syncs them.
  mineRows.group = mine;
  mineRows.widget = [](const FolderRow& r) { return r.row; };
  otherRows.group = others;
  otherRows.widget = [](const OfferRow& r) { return r.row; };
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(body), banner);
  gtk_widget_set_vexpand(stack, TRUE);
  gtk_box_append(GTK_BOX(body), stack);
  root = body;

  // Once, at once: the answer decides whether the drives group shows.
  if (inSnap()) drivesOK = drivesReachable();
}

FoldersPage::~FoldersPage() {
  *alive_ = false;
  // The timer holds a plain pointer to this page and would fire on freed memory if it were left
  // running. Work still under way is handled by the flag above: its callbacks share the flag and
  // return once it is false.
  pollDrives(false);
}

void FoldersPage::update(const qm::Snapshot& s) {
  // The first 8 seconds after the start are a grace period for connecting. The time is looked at
  // when an update comes, not by a timer of its own.
  compat::setBannerRevealed(banner, s.SignedIn && !s.Service.Connected &&
                                        Clock::now() - started > std::chrono::seconds(8));
  // Rebuilt from each snapshot, so a folder that has gone can no longer be found by stopFolder()
  // or openFolder().
  folders.clear();
  std::vector<std::string> ids;
  for (const auto& f : s.Folders) {
    ids.push_back(f.ID);
    folders[f.ID] = f;
  }
  // The function passed here builds the fixed parts of a folder's row. Texts, status and path are
  // left to the loop below, which sets them on every update.
  mineRows.sync(ids, [this](const std::string& id) {
    FolderRow r;
    r.row = actionRow("", "");
    // Room for the path on one line and the file count and size on the next.
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(r.row), 2);
    prefixIcon(r.row, "folder-symbolic");
    r.status = newStatusView(22);
    adw_action_row_add_suffix(ADW_ACTION_ROW(r.row), r.status.box);
    // The row and its open button share this string. The loop below overwrites it, so the button
    // opens the current path even if it changed after the row was made.
    r.path = std::make_shared<std::string>();
    GtkWidget* open = iconButton("folder-open-symbolic", "Open folder");
    using Data = std::pair<GtkWindow**, std::shared_ptr<std::string>>;
    // Data belongs to the signal handler and is deleted with it. It keeps the address of the
    // window pointer, so the window is also looked up at click time.
    g_signal_connect_data(
        open, "clicked", G_CALLBACK(+[](GtkButton*, Data* d) { openPath(*d->first, *d->second); }),
        new Data(host.parent, r.path), +[](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, GConnectFlags(0));
    adw_action_row_add_suffix(ADW_ACTION_ROW(r.row), open);
    GMenu* menu = g_menu_new();
    GMenu* first = g_menu_new();
    // The "win." prefix sends the action to the window, which gets the folder's ID with it.
    menuItem(first, "Open folder", "win.open-folder", id);
    GMenu* second = g_menu_new();
    menuItem(second, "Stop syncing on this computer", "win.stop-folder", id);
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(first));
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(second));
    // The menu keeps its own references to the sections, so the ones from g_menu_new() are given
    // up here.
    g_object_unref(first);
    g_object_unref(second);
    adw_action_row_add_suffix(ADW_ACTION_ROW(r.row), moreButton(G_MENU_MODEL(menu)));
    g_object_unref(menu);
    return r;
  });
  bool drivesNeeded = false;
  for (const auto& f : s.Folders) {
    // at() throws for an unknown ID, so this loop has to come after the sync with the same IDs.
    auto& r = mineRows.rows.at(f.ID);
    *r.path = f.Path;
    setRowTitle(r.row, f.Label);
    std::string line2 = f.Files == 1 ? "1 file" : thousands(f.Files) + " files";
    line2 += " · " + fmtBytes(f.Bytes);
    if (!f.OnDevices.empty()) line2 += " · also on " + joinAnd(f.OnDevices);
    setRowSubtitle(r.row, tildePath(f.Path) + "\n" + line2);
    r.status.set(folderTone(f), f.Status);
    if (onOtherDrive(f.Path)) drivesNeeded = true;
  }
  // Kept for join(), which finds the offer by its ID when the button is clicked.
  available.clear();
  std::vector<std::string> offered;
  for (const auto& a : s.Available) {
    offered.push_back(a.Folder.Info.ID);
    available[a.Folder.Info.ID] = a;
  }
  otherRows.sync(offered, [this](const std::string& id) {
    OfferRow r{actionRow("", ""), textButton("Sync here")};
    prefixIcon(r.row, "folder-remote-symbolic");
    // The handler needs an ID that outlives this call, so it owns a copy and deletes it when it is
    // disconnected.
    auto* key = new std::string(id);
    g_signal_connect_data(r.btn, "clicked", G_CALLBACK(+[](GtkButton* b, std::string* id) {
                            auto* page = static_cast<FoldersPage*>(g_object_get_data(G_OBJECT(b), "qm-page"));
                            if (page) page->join(*id);
                          }),
                          key, +[](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    // The handler's data slot is taken by the ID, so the page travels on the button itself.
    g_object_set_data(G_OBJECT(r.btn), "qm-page", this);
    adw_action_row_add_suffix(ADW_ACTION_ROW(r.row), r.btn);
    return r;
  });
  for (const auto& a : s.Available) {
    auto& r = otherRows.rows.at(a.Folder.Info.ID);
    setRowTitle(r.row, a.Folder.Info.Label);
    setRowSubtitle(r.row, "On " + a.Folder.From + (a.Folder.Reachable ? "" : " · offline now"));
  }
  // Drive access matters here just when a synced folder needs it. The poll runs exactly while the
  // help shows, and ends with the first update after access is granted or the last such folder is
  // gone.
  bool showDrives = drivesNeeded && !drivesOK;
  setVisible(drives, showDrives);
  pollDrives(showDrives);
  setVisible(mine, !s.Folders.empty());
  setVisible(others, !s.Available.empty());
  setStackChild(stack, s.Folders.empty() && s.Available.empty() ? "empty" : "list");
}

void FoldersPage::addFolder() {
  // The chooser answers later, when the page may be gone, hence the flag captured along with this.
  chooseFolder(host.window(), "Add folder", "Add", [this, alive = alive_](const std::string& path) {
    if (!*alive) return;
    if (path.empty()) {
      alert(host.window(), kCantSync, "Choose a folder on this computer.");
      return;
    }
    addChosen(path);
  });
}

// Runs in up to three steps: check the folder, ask if the check left a note, then add it. A failed
// check or a Problem ends it with a message; a Note needs the user's consent; with neither, the
// folder is added at once.
void FoldersPage::addChosen(const std::string& path) {
  Chosen c = chosenFolder(path);
  if (!c.heading.empty()) {
    alert(host.window(), c.heading, c.message);
    return;
  }
  // Copied so that the worker uses ops without touching the page, which may be destroyed
  // meanwhile.
  auto ops = host.ops;
  // The worker fills this in and the callback reads it afterwards; sharing it keeps it alive for
  // both.
  auto check = std::make_shared<FolderCheck>();
  std::string folder = c.path;
  runAsync(
      [ops, folder, check]() -> Status {
        if (!ops || !ops->checkFolder) return notAvailable();
        *check = ops->checkFolder(folder);
        return ok();
      },
      [this, alive = alive_, ops, folder, check](Status st) {
        if (!*alive) return;
        if (!st) {
          alert(host.window(), kCantSync, st.error().message());
          return;
        }
        if (!check->Problem.empty()) {
          alert(host.window(), kCantSync, check->Problem);
          return;
        }
        // Held as a function because it runs either directly or from the confirm button, long
        // after this callback has returned.
        auto add = [this, alive, ops, folder] {
          runAsync(
              [ops, folder]() -> Status {
                if (!ops || !ops->addFolder) return notAvailable();
                return ops->addFolder(folder);
              },
              [this, alive](Status st) {
                if (!*alive) return;
                if (!st) alert(host.window(), "Folder not added", st.error().message());
                // Refreshes after a failure too, so the page shows what the core really has.
                if (host.st) host.st->Refresh();
              });
        };
        if (check->Note.empty()) {
          add();
          return;
        }
        confirm(host.window(), "Sync " + curly(lastElement(folder)) + "?", check->Note, "Sync", false, add);
      });
}

// Checks the path in the join dialog and sets the error text and the "Sync here" button to match.
// It runs when the dialog opens and on each change of the text.
void FoldersPage::validate(const std::shared_ptr<JoinDialog>& d) {
  if (!d->entry) return;
  // Each check takes the next number. If check 1 for "~/D" finishes after check 2 for "~/Docs" has
  // started, checks is 2, not 1, and the old result is dropped.
  uint64_t mine = ++d->checks;
  std::string text = gtk_editable_get_text(GTK_EDITABLE(d->entry));
  std::string path = expandTilde(text);
  auto ops = host.ops;
  auto problem = std::make_shared<std::string>();
  // Weak, so that a check still running doesn't keep the state of a closed dialog alive.
  std::weak_ptr<JoinDialog> weak = d;
  runAsync(
      [ops, path, problem]() -> Status {
        // This can wait for snapctl, which is why it runs in the worker and not while the user
        // types.
        Chosen c = chosenFolder(path);
        if (!c.heading.empty()) {
          *problem = c.message;
          return ok();
        }
        // Only the problem counts here: the note (a size walk) is for adding.
        if (!ops || !ops->checkFolder) return notAvailable();
        *problem = ops->checkFolder(c.path).Problem;
        return ok();
      },
      [weak, mine, problem, text](Status st) {
        auto d = weak.lock();
        if (!d || d->checks != mine || !d->error || !d->dialog) return;  // a newer check supersedes this one
        std::string err = st ? *problem : st.error().message();
        gtk_label_set_text(GTK_LABEL(d->error), err.c_str());
        gtk_widget_set_visible(d->error, !err.empty());
        std::string trimmed = text;
        // For text of blanks alone the search gives npos, which erases everything. The next line
        // then adds 1 to npos, which wraps to 0 and is harmless on an empty string.
        trimmed.erase(0, trimmed.find_first_not_of(" \t\n\r"));
        trimmed.erase(trimmed.find_last_not_of(" \t\n\r") + 1);
        // An empty path may raise no error, yet there is nothing to join, so it is tested
        // separately.
        compat::setResponseEnabled(d->dialog, "sync", err.empty() && !trimmed.empty());
      });
}

void FoldersPage::join(const std::string& id) {
  auto it = available.find(id);
  if (it == available.end()) return;
  const auto& a = it->second;
  auto d = std::make_shared<JoinDialog>();
  // Copied because the offer in the map can be replaced by an update while the dialog is open.
  d->id = id;
  d->label = a.Folder.Info.Label;
  auto ops = host.ops;
  d->dialog = compat::alertDialog(
      host.window(), "Sync " + curly(d->label) + " here?",
      curly(d->label) + " from " + a.Folder.From + " will be kept the same here and on your other computers that have it.",
      {{"cancel", "Cancel"}, {"sync", "Sync here", ADW_RESPONSE_SUGGESTED}}, "sync", "cancel",
      [this, alive = alive_, d, ops](const std::string& response) {
        std::string text = d->entry ? gtk_editable_get_text(GTK_EDITABLE(d->entry)) : "";
        d->checks++;  // no result changes the closing dialog
        if (response != "sync" || !*alive) return;
        // The field shows a path with a tilde; the core gets the full one.
        std::string id = d->id, path = expandTilde(text);
        runAsync(
            [ops, id, path]() -> Status {
              if (!ops || !ops->joinFolder) return notAvailable();
              return ops->joinFolder(id, path, "");
            },
            [this, alive](Status st) {
              if (!*alive) return;
              if (!st) alert(host.window(), "Folder not synced", st.error().message());
              if (host.st) host.st->Refresh();
            });
      });
  // Sets d->dialog to null when the dialog is destroyed, which validate() tests for.
  g_object_add_weak_pointer(G_OBJECT(d->dialog), reinterpret_cast<gpointer*>(&d->dialog));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  GtkWidget* list = gtk_list_box_new();
  gtk_widget_add_css_class(list, "boxed-list");
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  d->entry = adw_entry_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(d->entry), "Keep it in");
  // Set before "changed" is connected, so this starts no check; the call to validate() at the end
  // makes the first one.
  gtk_editable_set_text(GTK_EDITABLE(d->entry), tildePath(a.SuggestedPath).c_str());
  d->choose = iconButton("folder-open-symbolic", "Choose folder");
  adw_entry_row_add_suffix(ADW_ENTRY_ROW(d->entry), d->choose);
  gtk_list_box_append(GTK_LIST_BOX(list), d->entry);
  gtk_box_append(GTK_BOX(box), list);
  d->error = wrapLabel("", {"caption", "error"});
  gtk_label_set_xalign(GTK_LABEL(d->error), 0);
  gtk_widget_set_visible(d->error, FALSE);
  gtk_box_append(GTK_BOX(box), d->error);
  // The same members as in the destructor, apart from the dialog, which was registered above. A
  // widget added to one list must be added to the other.
  for (GtkWidget** w : {&d->entry, &d->error, &d->choose})
    g_object_add_weak_pointer(G_OBJECT(*w), reinterpret_cast<gpointer*>(w));
  compat::setExtraChild(d->dialog, box);

  // The widgets hold only weak references to the dialog state: closing the
  // dialog frees them, and with them these closures.
  using Weak = std::weak_ptr<JoinDialog>;
  // Each handler gets a Ctx of its own, since each deletes its own when it goes.
  struct Ctx {
    FoldersPage* page;
    Weak d;
  };
  auto destroy = +[](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); };
  g_signal_connect_data(d->entry, "changed", G_CALLBACK(+[](GtkEditable*, Ctx* c) {
                          if (auto d = c->d.lock()) c->page->validate(d);
                        }),
                        new Ctx{this, d}, destroy, GConnectFlags(0));
  g_signal_connect_data(
      d->choose, "clicked", G_CALLBACK(+[](GtkButton*, Ctx* c) {
        auto d = c->d.lock();
        if (!d) return;
        FoldersPage* page = c->page;
        Weak weak = d;
        page->chooseFolder(page->host.window(), "Choose where to keep " + curly(d->label), "Choose",
                           [page, alive = page->alive_, weak](const std::string& dir) {
                             auto d = weak.lock();
                             if (!*alive || !d || !d->entry || dir.empty()) return;
                             Chosen c = chosenFolder(dir);
                             if (!c.heading.empty()) {
                               alert(page->host.window(), c.heading, c.message);
                               return;
                             }
                             // The choice is the parent folder, and the synced folder goes inside
                             // it under its label: picking /home/u/Docs for "Photos" fills in
                             // ~/Docs/Photos.
                             std::string inside = (std::filesystem::path(c.path) / d->label).string();
                             // Setting the text starts a new validation.
                             gtk_editable_set_text(GTK_EDITABLE(d->entry), tildePath(inside).c_str());
                           });
      }),
      new Ctx{this, d}, destroy, GConnectFlags(0));
  // The dialog state lives as long as the dialog.
  g_object_set_data_full(G_OBJECT(d->dialog), "qm-join", new std::shared_ptr<JoinDialog>(d),
                         +[](gpointer p) { delete static_cast<std::shared_ptr<JoinDialog>*>(p); });
  join_ = d;
  validate(d);
}

// An ID that is no longer in the list is ignored. The lambda keeps the ID and not the map entry,
// which an update may replace before the user answers.
void FoldersPage::stopFolder(const std::string& id) {
  auto it = folders.find(id);
  if (it == folders.end()) return;
  auto ops = host.ops;
  confirm(host.window(), "Stop syncing " + curly(it->second.Label) + "?",
          "The files stay in the folder on this computer. Your other computers keep their copies and go on syncing "
          "with each other.",
          "Stop syncing", true, [this, alive = alive_, ops, id] {
            // Off the GUI thread: removing waits for the folder's running
            // task (a scan stops at once, but a copy may take a moment).
            runAsync(
                [ops, id]() -> Status {
                  if (!ops || !ops->removeFolder) return notAvailable();
                  ops->removeFolder(id);
                  return ok();
                },
                [this, alive](Status) {
                  if (*alive && host.st) host.st->Refresh();
                });
          });
}

void FoldersPage::openFolder(const std::string& id) {
  auto it = folders.find(id);
  if (it != folders.end()) openPath(host.window(), it->second.Path);
}

// Asks again for drive access away from the GUI thread, and acts just when the answer differs from
// drivesOK.
void FoldersPage::checkDrives() {
  auto ok = std::make_shared<bool>(false);
  runAsync(
      [ok]() -> Status {
        *ok = drivesReachable();
        // Qualified because the captured variable ok hides the function of that name.
        return qm::ok();
      },
      [this, alive = alive_, ok](Status) {
        if (!*alive || *ok == drivesOK) return;
        // Must be set before update(), which reads it to hide the help and stop the poll. On a
        // change to reachable, the core is also told to rescan its folders.
        drivesOK = *ok;
        if (drivesOK && host.ops && host.ops->rescanFolders) host.ops->rescanFolders();
        if (host.st) update(host.st->snap());
      });
}

void FoldersPage::pollDrives(bool on) {
  // A nonzero drivesPoll means the timer runs. Without this test, each update() would add another
  // timer, and stopping twice would remove a source that doesn't exist.
  if (on == (drivesPoll != 0)) return;
  if (!on) {
    g_source_remove(drivesPoll);
    drivesPoll = 0;
    return;
  }
  // The interval is read here, so a change to drivesEveryMs takes effect the next time polling
  // starts.
  drivesPoll = g_timeout_add(drivesEveryMs, +[](gpointer p) -> gboolean {
    auto* page = static_cast<FoldersPage*>(p);
    GtkWindow* w = page->host.window();
    // A hidden window skips the check but keeps the timer, so polling picks up again once it is
    // visible.
    if (w && gtk_widget_get_visible(GTK_WIDGET(w))) page->checkDrives();
    return G_SOURCE_CONTINUE;
  }, this);
}

void FoldersPage::windowActive() {
  if (inSnap()) checkDrives();
}

}  // namespace qm::gui
