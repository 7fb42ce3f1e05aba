/*
 * Lists the kept copies as rows and restores, deletes or shows one by its path. reload() is the
 * centre: it asks the core for the list, rebuilds files, syncs the rows and picks the empty or the
 * list page, and restore() and remove() call it again when they finish. Restoring runs on a task
 * through runAsync, while deletion runs directly in the confirmation callback. Both callbacks test
 * the shared alive_ flag, since the page can be gone by then.
 */
#include "app/linux/recovered_page.h"

#include "app/linux/format.h"
#include "app/linux/state.h"

namespace qm::gui {

using namespace parts;

namespace {
const char* kRecoveredNote = "When another computer replaces or deletes a file, the copy that was here is kept for 30 days.";
}

// Folder "Docs" with Rel "a/b/x.txt" gives dir "a/b" and so "Docs › a › b"; Rel "x.txt" has no
// slash, leaves dir empty and gives "Docs".
std::string recoveredPlace(const RecoveredFile& f) {
  std::string place = f.Folder;
  auto slash = f.Rel.rfind('/');
  std::string dir = slash == std::string::npos ? "" : f.Rel.substr(0, slash);
  if (!dir.empty() && dir != ".") {
    place += " › ";
    for (char c : dir) place += c == '/' ? std::string(" › ") : std::string(1, c);
  }
  return place;
}

RecoveredPage::RecoveredPage(PageHost h) : host(std::move(h)) {
  stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack), statusPage("document-revert-symbolic", "Nothing recovered", kRecoveredNote),
                      "empty");
  GtkWidget* page = adw_preferences_page_new();
  group = parts::group(nullptr, kRecoveredNote);
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
  gtk_stack_add_named(GTK_STACK(stack), page, "list");
  rows.group = group;
  rows.widget = [](GtkWidget* const& w) { return w; };
  root = stack;
}

// Callbacks hold their own reference to the flag, so they can read it after the page is freed.
RecoveredPage::~RecoveredPage() { *alive_ = false; }

void RecoveredPage::reload() {
  std::vector<RecoveredFile> list;
  if (host.ops && host.ops->recovered) list = host.ops->recovered();
  count = static_cast<int64_t>(list.size());
  files.clear();
  std::vector<std::string> keys;
  for (const auto& f : list) {
    keys.push_back(f.Path);
    files[f.Path] = f;
  }
  // Titles are left blank here because the loop below sets the text on new and kept rows alike.
  rows.sync(keys, [this](const std::string& path) {
    GtkWidget* r = actionRow("", "");
    prefixIcon(r, "text-x-generic-symbolic");
    GtkWidget* restoreBtn = textButton("Restore");
    struct Ctx {
      RecoveredPage* page;
      std::string path;
    };
    // The closure owns Ctx and deletes it through the destroy notify when the handler goes away
    // with the button.
    g_signal_connect_data(restoreBtn, "clicked", G_CALLBACK(+[](GtkButton*, Ctx* c) { c->page->restore(c->path); }),
                          new Ctx{this, path}, +[](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); },
                          GConnectFlags(0));
    adw_action_row_add_suffix(ADW_ACTION_ROW(r), restoreBtn);
    GMenu* menu = g_menu_new();
    GMenu* first = g_menu_new();
    menuItem(first, "Show in Files", "win.show-recovered", path);
    GMenu* second = g_menu_new();
    menuItem(second, "Delete now", "win.delete-recovered", path);
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(first));
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(second));
    // The menu holds its own references to the sections after appending.
    g_object_unref(first);
    g_object_unref(second);
    adw_action_row_add_suffix(ADW_ACTION_ROW(r), moreButton(G_MENU_MODEL(menu)));
    g_object_unref(menu);
    return r;
  });
  for (const auto& f : list) {
    GtkWidget* r = rows.rows.at(f.Path);
    setRowTitle(r, f.Name);
    setRowSubtitle(r, recoveredPlace(f) + " · " + when(f.When) + " · " + fmtBytes(f.Size));
  }
  setStackChild(stack, list.empty() ? "empty" : "list");
}

void RecoveredPage::restore(const std::string& path) {
  auto it = files.find(path);
  std::string name = it != files.end() ? it->second.Name : path;
  auto ops = host.ops;
  // Carries the restored path from the worker to the callback, as Status has no room for it; the
  // callback runs after the work, so no lock is needed.
  auto where = std::make_shared<std::string>();
  // Off the GUI thread: a copy kept on another file system is copied back
  // whole.
  runAsync(
      [ops, path, where]() -> Status {
        if (!ops || !ops->restoreRecovered) return fail("Not available");
        auto r = ops->restoreRecovered(path);
        if (!r) return fail(r.error());
        *where = *r;
        return ok();
      },
      [this, alive = alive_, name, where](Status st) {
        if (!*alive) return;
        if (!st) {
          alert(host.window(), "File not restored", st.error().message());
          reload();
          return;
        }
        std::string restored = *where;
        // The toast can be clicked after the page is gone, so its action captures the window slot
        // and the path, not this.
        GtkWindow** parent = host.parent;
        if (host.toast)
          host.toast("Restored “" + name + "”", "Show", [parent, restored] { showInFolder(*parent, restored); });
        reload();
        if (host.st) host.st->Refresh();
      });
}

void RecoveredPage::remove(const std::string& path) {
  // A path the last reload did not list is ignored.
  if (!files.count(path)) return;
  auto ops = host.ops;
  confirm(host.window(), "Delete this copy now?", "It will not be kept for the rest of the 30 days.", "Delete", true,
          [this, alive = alive_, ops, path] {
            if (!*alive) return;
            Status st = ops && ops->deleteRecovered ? ops->deleteRecovered(path) : fail("Not available");
            if (!st) alert(host.window(), "Copy not deleted", st.error().message());
            reload();
            if (host.st) host.st->Refresh();
          });
}

void RecoveredPage::show(const std::string& path) {
  if (files.count(path)) showInFolder(host.window(), path);
}

}  // namespace qm::gui
