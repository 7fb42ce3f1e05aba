// The window tests' harness. A test binary that includes this re-runs itself
// under its own session bus and X server (dbus-run-session -- xvfb-run -a)
// with a fresh HOME and XDG folders and the cairo renderer; gtest's listing
// runs without them. Gui drives a real AdwApplication through DesktopApp
// over crafted snapshots, turning the main loop while it waits.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/linux/application.h"
#include "core/app/changed.h"
#include "core/app/snapshot.h"
#include "platform/base/file.h"
#include "tests/support/fixtures.h"

// The few X calls the key presses need, declared here: the X headers' macros
// (None, Bool, Status) break gtest and our own names.
extern "C" {
struct _XDisplay;
void* gdk_x11_display_get_xdisplay(GdkDisplay*);
int XTestFakeKeyEvent(_XDisplay*, unsigned int keycode, int press, unsigned long delay);
unsigned char XKeysymToKeycode(_XDisplay*, unsigned long keysym);
int XFlush(_XDisplay*);
}

// Fontconfig keeps its caches until exit, which LeakSanitizer reports as leaks.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace qm::gui::test {

using KeySym = unsigned long;
constexpr KeySym kTab = 0xff09, kF10 = 0xffc7, kControl = 0xffe3, kShift = 0xffe1, kEscape = 0xff1b, kDown = 0xff54, kKeyQ = 0x71,
                 kKeyW = 0x77;

namespace detail {

inline std::vector<std::string> selfArgs() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Runs before main: a test run goes on inside its own bus and display.
__attribute__((constructor)) inline void reexecUnderDisplay() {
  if (getenv("QM_GUI_INNER")) {
    // The inner run removes the home it was given.
    atexit(+[] {
      if (const char* h = getenv("QM_GUI_HOME")) qm::test::removeAll(h);
    });
    return;
  }
  auto args = selfArgs();
  for (const auto& a : args)
    if (a.rfind("--gtest_list_tests", 0) == 0) return;
  char tmpl[] = "/tmp/qm-gui-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  std::string home = tmpl;
  for (const char* sub : {"/data", "/config", "/cache", "/runtime"}) mkdir((home + sub).c_str(), 0700);
  setenv("QM_GUI_INNER", "1", 1);
  setenv("QM_GUI_HOME", home.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
  setenv("GSK_RENDERER", "cairo", 1);
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("GTK_THEME");  // libadwaita styles only its own theme
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::vector<std::string> argv{"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1600x1200x24 -nolisten tcp"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  execvp(cargv[0], cargv.data());
  perror("dbus-run-session");
  _exit(127);
}

}  // namespace detail

inline std::string testdata(const std::string& name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata/" + name;
}

inline qm::Snapshot fixture(const std::string& name) {
  auto text = readFile(testdata(name));
  EXPECT_TRUE(text.has_value()) << name;
  auto j = parseJson(text ? *text : "{}");
  return qm::Snapshot::fromJson(j ? *j : Json::object());
}

// Turns the default main context until pred holds or timeout passes.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

inline void pump(std::chrono::milliseconds d) {
  waitFor([] { return false; }, d);
}

// A core stand-in: hands out `current` and raises its change signal on
// demand; counts the snapshots taken.
struct FakeCore {
  std::mutex mu;
  qm::Snapshot current;
  ChangeSignal changed;
  void set(const qm::Snapshot& s) {
    {
      std::lock_guard<std::mutex> l(mu);
      current = s;
    }
    changed.notify();
  }
  State::Source source() {
    return {[this] {
              std::lock_guard<std::mutex> l(mu);
              return current;
            },
            [this](Duration d) { return changed.WaitChanged(d); }, [this] { changed.notify(); }};
  }
};

// A recording stand-in for the desktop's notification server
// (org.freedesktop.Notifications), on its own connection to the session bus.
class FakeNotifications {
public:
  struct Shown {
    std::string app, summary, body;
  };
  FakeNotifications() {
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";
    GError* err = nullptr;
    char* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    EXPECT_NE(addr, nullptr) << (err ? err->message : "");
    conn_ = g_dbus_connection_new_for_address_sync(
        addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(addr);
    EXPECT_NE(conn_, nullptr) << (err ? err->message : "");
    if (!conn_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt = {+[](GDBusConnection*, const char*, const char*, const char*,
                                                const char* method, GVariant* params, GDBusMethodInvocation* inv,
                                                gpointer self) {
                                              static_cast<FakeNotifications*>(self)->call(method, params, inv);
                                            },
                                            nullptr, nullptr, {}};
    obj_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node->interfaces[0], &vt, this,
                                             nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(conn_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const char*, gpointer p) {
                                            static_cast<FakeNotifications*>(p)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
    EXPECT_TRUE(waitFor([this] { return owned_; }, std::chrono::seconds(5)));
  }
  ~FakeNotifications() {
    if (owner_) g_bus_unown_name(owner_);
    if (obj_) g_dbus_connection_unregister_object(conn_, obj_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  std::vector<Shown> shown;

private:
  void call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::string m = method;
    if (m == "Notify") {
      const char *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      shown.push_back({app, summary, body});
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", guint32(shown.size())));
    } else if (m == "GetCapabilities") {
      const char* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }
  GDBusConnection* conn_ = nullptr;
  guint obj_ = 0, owner_ = 0;
  bool owned_ = false;
};

class Gui {
public:
  explicit Gui(const qm::Snapshot& first, Options opts = {}) {
    core.current = first;
    if (opts.dataDir.empty()) opts.dataDir = data.path();
    static int n = 0;
    opts.appID = "app.quillmere.Quillmere.Test" + std::to_string(n++);
    app = std::make_unique<DesktopApp>(opts);
    app->openState = [this]() -> Result<std::shared_ptr<State>> {
      if (openError) return std::unexpected(Error(*openError));
      auto s = State::create(core.source());
      s->pollWait = std::chrono::milliseconds(50);
      s->maxAge = std::chrono::milliseconds(300);
      return s;
    };
  }
  // The window over a real core instead of the crafted snapshots.
  void useCore(std::shared_ptr<App> c) {
    app->openState = [this, c]() -> Result<std::shared_ptr<State>> {
      app->core = c;
      auto s = State::forCore(c);
      s->pollWait = std::chrono::milliseconds(50);
      s->maxAge = std::chrono::milliseconds(300);
      return s;
    };
  }
  ~Gui() {
    if (app->st) app->st->stop();
    if (app->win) gtk_window_destroy(app->win->window());
    pump(std::chrono::milliseconds(20));
  }

  // Emits startup (and, unless told not to, activate) without running the
  // application's own loop: the test turns it.
  void start(bool activate = true) {
    GError* err = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app->adw), nullptr, &err)) << (err ? err->message : "");
    if (activate) {
      g_application_activate(G_APPLICATION(app->adw));
      ASSERT_TRUE(waitFor([&] { return app->win && gtk_widget_get_mapped(GTK_WIDGET(app->win->window())); },
                          std::chrono::seconds(5)));
      waitFor([&] { return false; }, std::chrono::milliseconds(50));
    }
  }

  Window& win() { return *app->win; }
  const char* topChild() { return gtk_stack_get_visible_child_name(GTK_STACK(win().top)); }
  const char* pageChild() { return gtk_stack_get_visible_child_name(GTK_STACK(win().pages)); }

  // Frames painted by the window since it was realized.
  int frames() { return frames_; }
  void countFrames() {
    GdkFrameClock* fc = gtk_widget_get_frame_clock(GTK_WIDGET(win().window()));
    ASSERT_NE(fc, nullptr);
    g_signal_connect(fc, "after-paint", G_CALLBACK(+[](GdkFrameClock*, int* n) { (*n)++; }), &frames_);
  }

  // Renders the window into gui-shots/<test>/<state>-<light|dark>-<wide|narrow>.png
  // under the build directory and returns the path.
  std::string shot(const std::string& state) {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    bool dark = adw_style_manager_get_dark(adw_style_manager_get_default());
    GtkWidget* w = GTK_WIDGET(app->win ? app->win->window() : GTK_WINDOW(app->errWin));
    int width = gtk_widget_get_width(w), height = gtk_widget_get_height(w);
    std::string dir = std::string(QM_GUI_SHOTS) + "/" + info->test_suite_name() + "." + info->name();
    (void)makeDirs(dir);
    std::string path = dir + "/" + state + (dark ? "-dark" : "-light") + (width <= 560 ? "-narrow" : "-wide") + ".png";
    GdkPaintable* p = gtk_widget_paintable_new(w);
    GtkSnapshot* snap = gtk_snapshot_new();
    gdk_paintable_snapshot(p, snap, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snap);
    if (node) {
      GskRenderer* r = gtk_native_get_renderer(GTK_NATIVE(w));
      graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
      GdkTexture* t = gsk_renderer_render_texture(r, node, &bounds);
      gdk_texture_save_to_png(t, path.c_str());
      g_object_unref(t);
      gsk_render_node_unref(node);
    }
    g_object_unref(p);
    return path;
  }

  // Sends a key press and release through the X server, as a keyboard
  // would, and lets the window take it.
  void key(KeySym sym, std::initializer_list<KeySym> mods = {}) {
    sendKey(sym, mods);
    pump(std::chrono::milliseconds(60));
  }
  // The same without turning the loop (from inside the application's own).
  static void sendKey(KeySym sym, std::initializer_list<KeySym> mods = {}) {
    auto* d = static_cast<_XDisplay*>(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
    for (KeySym m : mods) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), 1, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), 1, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), 0, 0);
    for (KeySym m : mods) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), 0, 0);
    XFlush(d);
  }

  // Runs the application's own loop, as the program does, calling onShown
  // once the window is up. True when the application quit by itself within
  // timeout; false when the test had to end it.
  bool runUntilQuit(std::function<void()> onShown, std::chrono::milliseconds timeout) {
    struct Run {
      Gui* g;
      std::function<void()> onShown;
      bool shown = false, timedOut = false;
    } r{this, std::move(onShown)};
    guint poll = g_timeout_add(20, +[](gpointer p) -> gboolean {
      auto* r = static_cast<Run*>(p);
      if (r->shown || !r->g->app->win || !gtk_widget_get_mapped(GTK_WIDGET(r->g->app->win->window())))
        return G_SOURCE_CONTINUE;
      r->shown = true;
      r->onShown();
      return G_SOURCE_CONTINUE;
    }, &r);
    guint dog = g_timeout_add(static_cast<guint>(timeout.count()), +[](gpointer p) -> gboolean {
      auto* r = static_cast<Run*>(p);
      r->timedOut = true;
      g_application_quit(G_APPLICATION(r->g->app->adw));
      return G_SOURCE_REMOVE;
    }, &r);
    app->run({"quillmere"});
    g_source_remove(poll);
    if (!r.timedOut) g_source_remove(dog);
    return r.shown && !r.timedOut;
  }

  qm::test::Sandbox data;
  FakeCore core;
  std::optional<std::string> openError;
  std::unique_ptr<DesktopApp> app;

private:
  int frames_ = 0;
};

}  // namespace qm::gui::test
