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

namespace qm::gui::test {

using KeySym = unsigned long;
constexpr KeySym kTab = 0xff09, kF10 = 0xffc7, kControl = 0xffe3, kShift = 0xffe1, kEscape = 0xff1b, kKeyQ = 0x71,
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

  // Sends a key press and release through the X server, as a keyboard would.
  void key(KeySym sym, std::initializer_list<KeySym> mods = {}) {
    auto* d = static_cast<_XDisplay*>(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
    for (KeySym m : mods) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), 1, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), 1, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), 0, 0);
    for (KeySym m : mods) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), 0, 0);
    XFlush(d);
    pump(std::chrono::milliseconds(60));
  }

  qm::test::Sandbox data;
  FakeCore core;
  std::optional<std::string> openError;
  std::unique_ptr<DesktopApp> app;

private:
  int frames_ = 0;
};

}  // namespace qm::gui::test
