// Starting at log-in: the autostart entry outside a sandbox (its exact text,
// its modes, the desktop's own edits, an unwritable folder), the move of an
// older edition's entry, and inside a sandbox the Background portal, here a
// stand-in on the test's session bus.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "app/linux/autostart.h"
#include "tests/gui/harness.h"

namespace qm::gui::test {
namespace {

// GLib works this folder out once per process and keeps the answer, so changing XDG_CONFIG_HOME
// later in a test would not move it.
std::string configDir() { return g_get_user_config_dir(); }

// Works out the path that the entry's Exec line must name: the running test binary, with symbolic
// links resolved. If realpath fails, the raw link text is returned, and if readlink fails too, an
// empty string.
std::string exePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for the zero written on the next line.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  char real[PATH_MAX];
  return realpath(buf, real) ? real : buf;
}

// Returns the permission bits together with setuid, setgid and sticky, so an unexpected special
// bit also fails a comparison with 0755. A path that can't be read gives 0.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Each test starts with no autostart folder and outside a sandbox.
class Autostart : public ::testing::Test {
protected:
  void SetUp() override {
    // The config folder and the environment belong to the whole process, not to one test, so they
    // are cleared here and again in TearDown. The preferences live in this test's own data folder.
    qm::test::removeAll(configDir() + "/autostart");
    unsetenv("FLATPAK_ID");
    prefs = loadPrefs(data.path());
  }
  void TearDown() override {
    qm::test::removeAll(configDir() + "/autostart");
    unsetenv("FLATPAK_ID");
  }
  // Switches autostart and hands back the answer. The callback writes to a local variable, which
  // works because outside a sandbox it runs before setAutostart returns. A missing answer becomes
  // an error value, so callers never read an empty optional.
  Status set(bool on) {
    std::optional<Status> got;
    setAutostart(prefs, on, [&](Status s) { got = std::move(s); });
    EXPECT_TRUE(got.has_value()) << "outside a sandbox the answer comes at once";
    return got ? *got : Status(std::unexpected(Error("no answer")));
  }
  // Reads the preferences from disk again instead of looking at prefs, so it shows what was really
  // saved.
  bool savedFlag() { return loadPrefs(data.path()).autostart; }

  qm::test::Sandbox data;
  UiPrefs prefs;
};

// Two layers of escaping add up here. Quoting puts a backslash before a backslash, double quote,
// dollar or backtick, and the entry's string rules then double each backslash. So one backslash in
// the path ends as four, and $ ends as two backslashes and $. A percent sign is doubled, because a
// single one starts a field code in Exec. Spaces, apostrophes and = only call for the surrounding
// quotes, while é needs nothing.
TEST(DesktopQuote, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/usr/bin/quillmere", "/usr/bin/quillmere"},
      {"/opt/My Apps/quillmere", "\"/opt/My Apps/quillmere\""},
      {"/opt/100%/quillmere", "\"/opt/100%%/quillmere\""},
      {"/opt/a\\b/q", "\"/opt/a\\\\\\\\b/q\""},
      {"/opt/a\"b/q", "\"/opt/a\\\\\"b/q\""},
      {"/opt/$HOME/q", "\"/opt/\\\\$HOME/q\""},
      {"/opt/a`b`/q", "\"/opt/a\\\\`b\\\\`/q\""},
      {"/opt/it's/q", "\"/opt/it's/q\""},
      {"/opt/x=y/q", "\"/opt/x=y/q\""},
      {"/opt/café/q", "/opt/café/q"},
  };
  for (const auto& c : cases) {
    auto q = desktopQuote(c.in);
    ASSERT_TRUE(q.has_value()) << c.in;
    EXPECT_EQ(*q, c.out) << c.in;
  }
  // A line break would write keys of its own into the entry.
  for (std::string bad : {std::string("/opt/q\nHidden=true"), std::string("/opt/q\tx\r"), std::string("/opt/\x7f"),
                          std::string("/opt/\xff\xfe/q"), std::string("/opt/\xc3/q")}) {
    // Besides control characters, text that isn't valid UTF-8 is refused: 0xff can't occur in it
    // at all, and 0xc3 opens a two-byte character that the following slash can't complete.
    EXPECT_FALSE(desktopQuote(bad).has_value()) << bad;
    EXPECT_FALSE(autostartEntry(bad).has_value()) << bad;
  }
}

// desktop-file-validate accepts the entry for a plain and a quoted path.
TEST(DesktopQuote, EntriesValidate) {
  qm::test::Sandbox dir;
  for (std::string exe : {"/usr/bin/quillmere", "/opt/My Apps/100% \"q\"/quillmere"}) {
    auto text = autostartEntry(exe);
    ASSERT_TRUE(text.has_value());
    std::string path = dir.write("app.quillmere.Quillmere.desktop", *text);
    // The validator's error stream is joined to its output, so that one pipe collects all its
    // messages for the failure text.
    std::string cmd = "desktop-file-validate '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string out;
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The output is read to its end before pclose, so the validator can't stall on a full pipe. A
    // nonzero status also covers a shell that could not find the tool.
    EXPECT_EQ(pclose(p), 0) << exe << "\n" << out;
    // The validator can print warnings and still exit with 0, so the output must be empty as well.
    EXPECT_EQ(out, "") << exe;
  }
}

TEST_F(Autostart, OnWritesTheEntryOffDeletesIt) {
  EXPECT_FALSE(autostartEnabled(prefs));
  ASSERT_TRUE(set(true).has_value());
  std::string file = autostartFile();
  EXPECT_EQ(file, configDir() + "/autostart/app.quillmere.Quillmere.desktop");
  EXPECT_EQ(modeOf(configDir() + "/autostart"), 0755u);
  EXPECT_EQ(modeOf(file), 0644u);
  auto text = readFile(file);
  ASSERT_TRUE(text.has_value());
  // The whole text is compared, so a change to the wording or order of the keys has to be made
  // here too.
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillmere\n"
            "Comment=Keeps chosen folders the same on your computers\n"
            "Exec=" + exePath() + " --background\n"
            "Icon=app.quillmere.Quillmere\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(system(("desktop-file-validate '" + file + "'").c_str()), 0);
  // Switching on leaves two records, the entry file and the saved flag, and both are checked in
  // each direction.
  EXPECT_TRUE(autostartEnabled(prefs));
  EXPECT_TRUE(savedFlag());

  ASSERT_TRUE(set(false).has_value());
  EXPECT_FALSE(exists(file));
  EXPECT_FALSE(autostartEnabled(prefs));
  EXPECT_FALSE(savedFlag());
  // Off again: nothing to delete is no error.
  EXPECT_TRUE(set(false).has_value());
}

TEST_F(Autostart, DesktopsOwnEditsReadAsOff) {
  ASSERT_TRUE(set(true).has_value());
  // Each edit takes the place of the enabled line, so each key has to switch the entry off by
  // itself.
  for (std::string edit : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    auto text = readFile(autostartFile());
    ASSERT_TRUE(text.has_value());
    std::string edited = *text;
    // 31 is the length of the line being replaced, its line break included: 25 for the key, 1 for
    // =, 4 for true and 1 for the break. If the entry stopped containing that line, find would
    // return npos and replace would throw.
    edited.replace(edited.find("X-GNOME-Autostart-enabled=true\n"), 31, edit);
    ASSERT_TRUE(writeFileAtomic(autostartFile(), edited, 0644).has_value());
    // The flag still says on; the file is the truth.
    EXPECT_TRUE(loadPrefs(data.path()).autostart);
    EXPECT_FALSE(autostartEnabled(loadPrefs(data.path()))) << edit;
    // Switching on again has to undo the desktop's edit, and it also gives the next round an
    // unedited entry to start from.
    ASSERT_TRUE(set(true).has_value());
    EXPECT_TRUE(autostartEnabled(prefs));
  }
}

TEST_F(Autostart, UnwritableFolderIsAnErrorAndNothingChanges) {
  // A file where the folder should be: root ignores permission bits.
  ASSERT_TRUE(writeFileAtomic(configDir() + "/autostart", "not a folder", 0644).has_value());
  auto s = set(true);
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(s.error().message().empty());
  // After the failure, the flag in memory, the flag on disk and the reading of the entry must all
  // still say off.
  EXPECT_FALSE(prefs.autostart);
  EXPECT_FALSE(savedFlag());
  EXPECT_FALSE(autostartEnabled(prefs));
  unlink((configDir() + "/autostart").c_str());
}

TEST_F(Autostart, Migration) {
  std::string old = configDir() + "/autostart/app.quillmere.QuillmerePlus.desktop";
  EXPECT_EQ(oldAutostartFile(), old);
  // An old entry with neither switch-off key counts as on and is replaced by a new one. One that
  // was switched off is removed with no successor, which keeps the user's choice. In a sandbox the
  // old file stays where it is.
  struct Case {
    const char* name;
    std::string oldText;
    bool sandbox;
    bool oldLeft, newWritten;
  } cases[] = {
      {"enabled", "[Desktop Entry]\nExec=/opt/old/quillmereplus --background\n", false, false, true},
      {"disabled", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false, false, false},
      {"hidden", "[Desktop Entry]\nHidden=true\n", false, false, false},
      {"sandboxed", "[Desktop Entry]\nExec=quillmereplus\n", true, true, false},
  };
  for (const auto& c : cases) {
    qm::test::removeAll(configDir() + "/autostart");
    ASSERT_TRUE(makeDirs(configDir() + "/autostart").has_value());
    ASSERT_TRUE(writeFileAtomic(old, c.oldText, 0644).has_value());
    // Without this, a flag saved by an earlier case could be loaded again and hide what the
    // migration itself decided.
    unlink(data.sub("linux-ui.json").c_str());
    if (c.sandbox) setenv("FLATPAK_ID", "app.quillmere.Quillmere", 1);
    UiPrefs p = loadPrefs(data.path());
    migrateAutostart(p);
    // Cleared at once, so that neither a following case nor the final check after the loop runs as
    // if sandboxed.
    unsetenv("FLATPAK_ID");
    EXPECT_EQ(exists(old), c.oldLeft) << c.name;
    EXPECT_EQ(exists(autostartFile()), c.newWritten) << c.name;
    EXPECT_EQ(p.autostart, c.newWritten) << c.name;
    if (c.newWritten) {
      auto text = readFile(autostartFile());
      // The new entry must start the running program, not the /opt/old path copied from the old
      // text.
      EXPECT_NE(text->find("Exec=" + exePath() + " --background\n"), std::string::npos);
    }
  }
  // Nothing to move: nothing happens.
  qm::test::removeAll(configDir() + "/autostart");
  UiPrefs p = loadPrefs(data.path());
  migrateAutostart(p);
  EXPECT_FALSE(exists(configDir() + "/autostart"));
}

// The desktop's Background portal, as far as this program uses it: records
// each request and answers with the scripted Response, or never.
class FakePortal {
public:
  struct Request {
    std::string parent, token, reason;
    // Empty means the caller left the option out, which is different from sending false.
    std::optional<bool> autostart;
    std::vector<std::string> commandline;
  };
  // (code, results) to answer with; none: stay silent.
  std::optional<std::pair<guint32, std::vector<std::pair<std::string, bool>>>> answer;
  // Filled even when no answer is scripted, so a test can count requests that were met with
  // silence.
  std::vector<Request> requests;

  FakePortal() {
    static const char* xml =
        "<node><interface name='org.freedesktop.portal.Background'>"
        "<method name='RequestBackground'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='o' direction='out'/></method></interface></node>";
    GError* err = nullptr;
    char* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // A connection of its own, not the shared session one, makes the portal a separate peer on the
    // bus that can be closed without cutting off the code under test. The message bus flag makes
    // GLib say hello to the bus and receive a unique name.
    conn_ = g_dbus_connection_new_for_address_sync(
        addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(addr);
    EXPECT_NE(conn_, nullptr) << (err ? err->message : "");
    if (!conn_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt = {+[](GDBusConnection*, const char* sender, const char*, const char*,
                                                const char*, GVariant* params, GDBusMethodInvocation* inv,
                                                gpointer self) {
                                              static_cast<FakePortal*>(self)->call(sender, params, inv);
                                            },
                                            nullptr, nullptr, {}};
    // The object is registered before the name is claimed, so whoever sees the name owned can
    // already call it.
    obj_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vt, this,
                                             nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(conn_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const char*, gpointer p) {
                                            static_cast<FakePortal*>(p)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
    // The callback that reports ownership runs from the main loop, so the loop has to turn here.
    // Returning earlier would let a test call a name that nobody owns yet.
    EXPECT_TRUE(waitFor([this] { return owned_; }, std::chrono::seconds(5)));
  }
  // The ids are still 0 if the constructor stopped for lack of a connection, so each step is
  // guarded. The name goes first and the connection last, which leaves the bus without a portal
  // for tests that need it missing.
  ~FakePortal() {
    if (owner_) g_bus_unown_name(owner_);
    if (obj_) g_dbus_connection_unregister_object(conn_, obj_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

private:
  // Plays one request through: unpack the arguments, record them, reply with the request's handle,
  // then send the scripted Response signal on that handle.
  void call(const char* sender, GVariant* params, GDBusMethodInvocation* inv) {
    Request r;
    const char* parent = nullptr;
    GVariant* opts = nullptr;
    // The parent string is borrowed from params, while the options come with a reference that has
    // to be released below. The strings looked up in them are borrowed too, so they are copied
    // into r first.
    g_variant_get(params, "(&s@a{sv})", &parent, &opts);
    r.parent = parent;
    const char* s = nullptr;
    if (g_variant_lookup(opts, "handle_token", "&s", &s)) r.token = s;
    if (g_variant_lookup(opts, "reason", "&s", &s)) r.reason = s;
    // GLib writes a gboolean, which is an int, so a C++ bool would be too small to receive it.
    gboolean b = FALSE;
    if (g_variant_lookup(opts, "autostart", "b", &b)) r.autostart = b;
    const char** cmd = nullptr;
    if (g_variant_lookup(opts, "commandline", "^a&s", &cmd)) {
      for (const char** c = cmd; *c; c++) r.commandline.push_back(*c);
      // The lookup allocates only the array; its strings still belong to the variant, so the array
      // alone is freed.
      g_free(cmd);
    }
    g_variant_unref(opts);
    // The handle is built from the caller's bus name and token: sender :1.42 with token abc gives
    // a path ending in /1_42/abc. The caller knows both parts, so it can work out the path before
    // the reply arrives.
    std::string who = sender + 1;
    for (char& c : who)
      if (c == '.') c = '_';
    std::string handle = "/org/freedesktop/portal/desktop/request/" + who + "/" + r.token;
    requests.push_back(r);
    // The reply goes out before the signal on the same connection, so the caller gets the handle
    // first.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));
    if (!answer) return;
    GVariantBuilder res;
    g_variant_builder_init(&res, G_VARIANT_TYPE_VARDICT);
    for (const auto& [k, v] : answer->second) g_variant_builder_add(&res, "{sv}", k.c_str(), g_variant_new_boolean(v));
    // Sent to the caller alone, not broadcast. Building the tuple uses up the dictionary builder,
    // so it needs no separate clearing.
    g_dbus_connection_emit_signal(conn_, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", answer->first, &res), nullptr);
  }
  GDBusConnection* conn_ = nullptr;
  guint obj_ = 0, owner_ = 0;
  bool owned_ = false;
};

class Sandboxed : public Autostart {
protected:
  void SetUp() override {
    Autostart::SetUp();
    // Has to follow the base SetUp, which clears this variable.
    setenv("FLATPAK_ID", "app.quillmere.Quillmere", 1);
  }
  void TearDown() override {
    // The limit is a global that one of these tests shortens, so it is set back to two minutes for
    // whatever runs next.
    portalWaitLimit = std::chrono::seconds(120);
    Autostart::TearDown();
  }
  // setAutostart as the switch calls it: the answer comes from the loop.
  std::optional<Status> turn(bool on, std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::optional<Status> got;
    setAutostart(prefs, on, [&](Status s) { got = std::move(s); });
    // Turns the loop until the answer arrives or the time is up. An empty result means no answer
    // came, while an error inside it is an answer, so callers check the two levels separately.
    waitFor([&] { return got.has_value(); }, within);
    return got;
  }
};

TEST_F(Sandboxed, AskTheDesktop) {
  FakePortal portal;
  struct Case {
    const char* name;
    bool on;
    // Code 0 alone is not a grant: with autostart false in the results, a request to switch on
    // still ends in kNotAllowed.
    guint32 code;
    std::vector<std::pair<std::string, bool>> results;
    const char* error;  // null: granted
  } cases[] = {
      {"granted", true, 0, {{"background", true}, {"autostart", true}}, nullptr},
      {"user said no", true, 1, {}, kNotAllowed},
      {"ended otherwise", true, 2, {}, kNotAllowed},
      {"no autostart granted", true, 0, {{"background", true}, {"autostart", false}}, kNotAllowed},
      // Only the autostart grant is this switch's business.
      {"off, background refused", false, 0, {{"background", false}, {"autostart", false}}, nullptr},
  };
  for (const auto& c : cases) {
    // Starts from the opposite of what is asked, in memory and on disk, so that a grant must
    // change both and a refusal must leave both alone.
    prefs.autostart = !c.on;
    prefs.save();
    portal.requests.clear();
    portal.answer = {{c.code, c.results}};
    auto got = turn(c.on);
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(portal.requests.size(), 1u) << c.name;
    const auto& r = portal.requests[0];
    EXPECT_EQ(r.reason, "Keeps your folders in sync while the window is closed.");
    EXPECT_EQ(r.autostart, std::optional<bool>(c.on)) << c.name;
    // Here the program goes by its bare name, unlike the entry file outside a sandbox, which holds
    // the full path.
    EXPECT_EQ(r.commandline, (std::vector<std::string>{"quillmere", "--background"}));
    EXPECT_EQ(r.parent, "");
    if (c.error) {
      ASSERT_FALSE(got->has_value()) << c.name;
      EXPECT_EQ(got->error().message(), c.error) << c.name;
      EXPECT_EQ(prefs.autostart, !c.on) << c.name;
      EXPECT_EQ(savedFlag(), !c.on) << c.name;
    } else {
      EXPECT_TRUE(got->has_value()) << c.name << ": " << (got->has_value() ? "" : got->error().what());
      EXPECT_EQ(prefs.autostart, c.on) << c.name;
      EXPECT_EQ(savedFlag(), c.on) << c.name;
    }
    // In a sandbox the flag is the only record, and no file is written.
    EXPECT_EQ(autostartEnabled(prefs), prefs.autostart);
    EXPECT_FALSE(exists(autostartFile()));
  }
}

TEST_F(Sandboxed, SilenceRunsOutAndALateAnswerIsIgnored) {
  FakePortal portal;
  // The portal has no answer set, so only this limit can end the wait.
  portalWaitLimit = std::chrono::milliseconds(400);
  int answers = 0;
  std::optional<Status> got;
  auto start = std::chrono::steady_clock::now();
  setAutostart(prefs, true, [&](Status s) {
    answers++;
    got = std::move(s);
  });
  // The GUI thread turns meanwhile: the call returned before any answer.
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(waitFor([&] { return got.has_value(); }, std::chrono::seconds(5)));
  // The lower bound sits 50 ms under the limit to allow for timer rounding, yet still shows that
  // the error didn't come at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), kNoAnswer);
  EXPECT_FALSE(prefs.autostart);
  // The loop runs on past the limit, so that a second call of the callback would be counted.
  pump(std::chrono::milliseconds(200));
  EXPECT_EQ(answers, 1);
}

TEST_F(Sandboxed, NoPortalIsTheCallsError) {
  auto got = turn(true);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  // With no FakePortal the D-Bus call itself fails, and that error must reach the user instead of
  // either fixed message.
  EXPECT_NE(got->error().message(), kNoAnswer);
  EXPECT_NE(got->error().message(), kNotAllowed);
  EXPECT_FALSE(prefs.autostart);
}

// The start-up's request: told the user's choice, a failure only logged.
TEST(StartUp, AsksThePortalInASandbox) {
  setenv("FLATPAK_ID", "app.quillmere.Quillmere", 1);
  {
    FakePortal portal;
    portal.answer = {{1, {}}};  // a refusal is nobody's error at start-up
    Gui g(fixture("full.json"));
    // The saved choice has to be in place before start, since the request is expected to carry it.
    g.data.write("linux-ui.json", R"({"autostart": true})");
    g.start(false);
    ASSERT_TRUE(waitFor([&] { return portal.requests.size() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(portal.requests[0].autostart, std::optional<bool>(true));
    // Gives the refusal time to arrive and be handled; otherwise the log could look clean just
    // because it was read too early.
    pump(std::chrono::milliseconds(200));
    EXPECT_EQ(g.data.read("quillmere.log").find("background portal"), std::string::npos);
  }
  {
    // No portal on the bus.
    Gui g(fixture("full.json"));
    g.start(false);
    ASSERT_TRUE(waitFor([&] { return g.data.read("quillmere.log").find("background portal: ") != std::string::npos; },
                        std::chrono::seconds(5)))
        << g.data.read("quillmere.log");
    EXPECT_EQ(g_list_model_get_n_items(gtk_window_get_toplevels()), 0u);  // nothing shown
  }
  {
    // A background start while signed out quits before asking.
    FakePortal portal;
    // A grant is ready, so the empty request list can only mean that the program never asked.
    portal.answer = {{0, {{"autostart", true}}}};
    Options o;
    o.background = true;
    Gui g(fixture("signedout.json"), o);
    g.start(false);
    // There is no event to wait for when nothing should happen, so the loop simply runs for a
    // fixed time.
    pump(std::chrono::milliseconds(300));
    EXPECT_TRUE(portal.requests.empty());
  }
  unsetenv("FLATPAK_ID");
}

// Runs the move through a real start instead of calling migrateAutostart directly. It has no
// fixture to clean up for it, so it clears the folder itself before and after.
TEST(StartUp, MovesTheOlderEntryOutsideASandbox) {
  unsetenv("FLATPAK_ID");
  std::string dir = std::string(g_get_user_config_dir()) + "/autostart";
  qm::test::removeAll(dir);
  ASSERT_TRUE(makeDirs(dir).has_value());
  ASSERT_TRUE(writeFileAtomic(dir + "/app.quillmere.QuillmerePlus.desktop", "[Desktop Entry]\nExec=old\n", 0644).has_value());
  Gui g(fixture("full.json"));
  g.start(false);
  // Checked with no further turn of the loop: the move is done by the time start returns.
  EXPECT_FALSE(exists(dir + "/app.quillmere.QuillmerePlus.desktop"));
  EXPECT_TRUE(exists(autostartFile()));
  EXPECT_TRUE(loadPrefs(g.data.path()).autostart);
  qm::test::removeAll(dir);
}

}  // namespace
}  // namespace qm::gui::test
