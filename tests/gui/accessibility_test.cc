// The main window as a screen reader sees it: a walk of its AT-SPI tree on
// the accessibility bus finds no focusable control without a name.
#include <atomic>
#include <set>
#include <thread>

#include "tests/gui/harness.h"

namespace qm::gui::test {
namespace {

// AT-SPI state bits (AtspiStateType).
constexpr int kFocusable = 11;

struct Node {
  std::string role, name, path;
  bool focusable = false;
  bool container = false;  // hands the focus on to something inside it
  int parent = -1;
};

// A plain AT-SPI client over D-Bus. Its calls block until the application
// answers, so it runs on its own thread while the test turns the main loop.
class AtspiWalk {
public:
  std::vector<Node> nodes;
  std::string error;
  int apps = 0;

  void run() {
    GError* err = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!session) return fail("session bus", err);
    GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(session);
    if (!r) return fail("accessibility bus address", err);
    const char* addr = nullptr;
    g_variant_get(r, "(&s)", &addr);
    bus_ = g_dbus_connection_new_for_address_sync(
        addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_variant_unref(r);
    if (!bus_) return fail("accessibility bus", err);
    // The application registers its tree once its window is up.
    std::vector<std::pair<std::string, std::string>> found;
    for (int i = 0; i < 100 && found.empty(); i++) {
      found = children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root");
      if (found.empty()) g_usleep(50000);
    }
    for (auto& [name, path] : found) {
      apps++;
      walk(name, path, 0);
    }
    g_object_unref(bus_);
  }

  // The node with its ancestors, for a failure message.
  std::string where(const Node& n) const {
    std::string s = n.role + " '" + n.name + "'";
    for (int p = n.parent; p >= 0; p = nodes[p].parent) s += " < " + nodes[p].role + " '" + nodes[p].name + "'";
    return s;
  }

private:
  void fail(const char* what, GError* err) {
    error = std::string(what) + ": " + (err ? err->message : "?");
    if (err) g_error_free(err);
  }
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  std::vector<std::pair<std::string, std::string>> children(const std::string& dest, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    GVariant* r = call(dest, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(so))", &it);
    const char *n = nullptr, *p = nullptr;
    while (g_variant_iter_loop(it, "(&s&o)", &n, &p)) out.emplace_back(n, p);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }
  // Returns whether the branch holds anything focusable.
  bool walk(const std::string& dest, const std::string& path, int depth, int parent = -1) {
    if (depth > 60 || nodes.size() > 5000) return false;
    Node node;
    node.path = path;
    node.parent = parent;
    if (GVariant* r = call(dest, path, "org.a11y.atspi.Accessible", "GetRoleName", nullptr, "(s)")) {
      const char* s = nullptr;
      g_variant_get(r, "(&s)", &s);
      node.role = s;
      g_variant_unref(r);
    }
    if (GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)")) {
      GVariant* v = nullptr;
      g_variant_get(r, "(v)", &v);
      if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) node.name = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      g_variant_unref(r);
    }
    if (GVariant* r = call(dest, path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)")) {
      GVariantIter* it = nullptr;
      g_variant_get(r, "(au)", &it);
      uint64_t bits = 0;
      guint32 word = 0;
      for (int i = 0; g_variant_iter_next(it, "u", &word); i++) bits |= uint64_t(word) << (32 * i);
      g_variant_iter_free(it);
      g_variant_unref(r);
      node.focusable = bits >> kFocusable & 1;
    }
    size_t at = nodes.size();
    nodes.push_back(node);
    bool inside = false;
    for (auto& [n, p] : children(dest, path)) inside |= walk(n, p, depth + 1, int(at));
    nodes[at].container = inside;
    return inside || node.focusable;
  }
  GDBusConnection* bus_ = nullptr;
};

TEST(Accessibility, NoFocusableControlWithoutAName) {
  Gui g(fixture("full.json"));
  g.start();
  // Every page and the welcome screen are in the tree, shown or not.
  AtspiWalk walk;
  std::atomic<bool> done = false;
  std::thread t([&] {
    walk.run();
    done = true;
  });
  waitFor([&] { return done.load(); }, std::chrono::seconds(90));
  t.join();
  ASSERT_EQ(walk.error, "");
  ASSERT_EQ(walk.apps, 1);
  std::set<std::string> named;
  for (const auto& n : walk.nodes) {
    if (!n.focusable || n.container) continue;
    if (n.name.empty()) ADD_FAILURE() << "no name: " << walk.where(n);
  }
  for (const auto& n : walk.nodes)
    if (n.focusable) named.insert(n.name);
  // The walk saw the window: the sidebar, the menu, a folder row and a button of a page.
  for (const char* name : {"Folders", "Computers", "Recovered files", "Account", "Main menu", "Documents", "Open folder"})
    EXPECT_TRUE(named.count(name)) << name;
}

}  // namespace
}  // namespace qm::gui::test
