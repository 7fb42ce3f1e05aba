// Start-up pieces that need no display: the command line and where the data
// directory ends up, the log's rotation, the toolkit's log records, and the
// data directory's lock.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/linux/startup.h"
#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm::gui {
namespace {

// Calls the start-up code directly, with no window: argument parsing, the version text, log
// rotation, formatting of GLib log records and the data directory lock. Two suites push a table of
// rows through one test body each; the other tests are single scenarios. Tests that touch the disk
// work on paths under a Sandbox and check the folders and files left there. The GLib suite changes
// a debug setting that outlives a row, so its fixture clears it after each one.
bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns -1 when stat fails, so a missing file is not mistaken for an empty one, whose size is 0.
long fileSize(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// One row: arguments, environment and starting folders, then the expected outcome. The table fills
// the fields by position, so a field added in the middle shifts every row.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  const char* qmpData;            // "" unset; "@" the sandbox's "given" folder
  const char* qmpService;
  bool snap;                                // SNAP_USER_COMMON set
  std::vector<const char*> before;          // folders in the user data dir ("quillmereplus", "quillmere")
  ParsedArgs::Then then;
  const char* dataDir;                      // "@x": sandbox-relative; else literal; null: not settled
  const char* service;
  std::vector<const char*> after;           // folders present afterwards (user data dir and snap)
};

// GoogleTest prints a failing row through this; without it the struct would appear as raw bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class ParseArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgs, Table) {
  const ArgsCase& c = GetParam();
  test::Sandbox sb;
  ArgEnv env;
  env.userDataDir = sb.sub("share");
  // Made even for rows without starting folders, so rows differ only in what lies inside the user
  // data directory.
  ASSERT_TRUE(makeDirs(env.userDataDir));
  if (std::string(c.qmpData) == "@") env.qmpData = sb.sub("given");
  env.qmpService = c.qmpService;
  if (c.snap) env.snapUserCommon = sb.sub("snap");
  // Each starting folder holds a config.json, so a move has contents to carry.
  for (const char* d : c.before) sb.write(std::string("share/") + d + "/config.json", d);

  // The rows leave out the program name, which parseArgs expects first, as in argv.
  std::vector<std::string> args{"quillmere"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto p = parseArgs(args, env);
  EXPECT_EQ(p.then, c.then);
  if (c.dataDir) {
    std::string want = c.dataDir;
    // "@snap/quillmere" becomes the sandbox path of snap/quillmere, while "/three" is compared as
    // it stands.
    if (want.starts_with("@")) want = sb.sub(want.substr(1));
    EXPECT_EQ(p.opts.dataDir, want);
  }
  EXPECT_EQ(p.opts.service, c.service);

  // Folders are probed in a fixed order and compared as a list, so a row expecting two must name
  // quillmereplus before quillmere. In OlderEditionMoves only share/quillmere is left, which shows
  // a move and not a copy.
  std::vector<std::string> present;
  for (const char* d : {"share/quillmereplus", "share/quillmere", "snap/quillmere"})
    if (isDir(sb.sub(d))) present.push_back(d);
  std::vector<std::string> want(c.after.begin(), c.after.end());
  EXPECT_EQ(present, want);
}

using T = ParsedArgs::Then;
// Some rows hold rules that are easy to miss. A trailing --data without a value drops the earlier
// /one and also wins over the environment, giving the default folder. Only the first equals sign
// splits an option, so --data=/a=b means /a=b. Nothing moves when both editions' folders exist,
// when the environment names the directory, or for --version and --help.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgs,
    ::testing::Values(
        ArgsCase{"LastDataWins", {"--data", "/one", "--data=/two", "--data", "/three"}, "", "", false, {}, T::Run,
                 "/three", "", {}},
        ArgsCase{"DataLastIsDefault", {"--data", "/one", "--data"}, "@", "", false, {}, T::Run, "@share/quillmere", "", {}},
        ArgsCase{"EqualsFormsTakeAfterFirstEquals", {"--data=/a=b", "--service=http://h:1/x?a=b"}, "", "", false, {}, T::Run,
                 "/a=b", "http://h:1/x?a=b", {}},
        ArgsCase{"OptionOverridesEnvironment", {"--service", "http://opt"}, "@", "http://env", false, {}, T::Run,
                 "@given", "http://opt", {}},
        ArgsCase{"EnvironmentIsTheDefault", {}, "@", "http://env", false, {}, T::Run, "@given", "http://env", {}},
        ArgsCase{"QmpDataMovesNothing", {}, "@", "", true, {"quillmereplus"}, T::Run, "@given", "",
                 {"share/quillmereplus"}},
        ArgsCase{"OlderEditionMoves", {}, "", "", false, {"quillmereplus"}, T::Run, "@share/quillmere", "",
                 {"share/quillmere"}},
        ArgsCase{"BothPresentNothingMoves", {}, "", "", false, {"quillmereplus", "quillmere"}, T::Run,
                 "@share/quillmere", "", {"share/quillmereplus", "share/quillmere"}},
        ArgsCase{"SnapMovesIntoItsOwnPlace", {}, "", "", true, {"quillmere"}, T::Run, "@snap/quillmere", "",
                 {"snap/quillmere"}},
        ArgsCase{"SnapTakesTheOlderEditionToo", {}, "", "", true, {"quillmereplus"}, T::Run, "@snap/quillmere", "",
                 {"snap/quillmere"}},
        ArgsCase{"VersionTouchesNothing", {"--data", "/x", "--version"}, "", "", true, {"quillmereplus"},
                 T::Version, nullptr, "", {"share/quillmereplus"}},
        ArgsCase{"HelpTouchesNothing", {"--help"}, "", "", true, {"quillmereplus"}, T::Help, nullptr, "",
                 {"share/quillmereplus"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseArgsRest, UnknownArgumentsStayInOrderForTheToolkit) {
  ArgEnv env;
  // With the directory given by the environment no folder is moved, as the QmpDataMovesNothing row
  // expects.
  env.qmpData = "/d";
  auto p = parseArgs({"/usr/bin/quillmere", "--gapplication-service", "--background", "-x", "--headless", "--service",
                      "http://s", "file.txt"},
                     env);
  // The known options disappear, --service together with its value; the program name stays first
  // in what is left.
  EXPECT_EQ(p.rest, (std::vector<std::string>{"/usr/bin/quillmere", "--gapplication-service", "-x", "file.txt"}));
  EXPECT_TRUE(p.opts.background);
  EXPECT_TRUE(p.opts.headless);
  EXPECT_EQ(p.opts.service, "http://s");
}

TEST(Version, IsTheProjectVersion) { EXPECT_EQ(versionLine(), "Quillmere 1.0.9.1\n"); }

TEST(RotateLog, OnlyAboveFourMiB) {
  test::Sandbox sb;
  std::string log = sb.sub("quillmere.log");
  // Truncates and writes exactly n bytes. The temporary stream closes at the end of the statement,
  // so the size on disk is final before rotateLog looks.
  auto fill = [&](size_t n) {
    std::ofstream(log, std::ios::trunc) << std::string(n, 'x');
  };
  sb.write("quillmere.log.old", "older");
  // 4194304 is 4 * 1024 * 1024. A log of exactly that size stays; one byte more, below, is moved
  // to the .old name.
  fill(4194304);
  rotateLog(log);
  EXPECT_EQ(fileSize(log), 4194304);
  EXPECT_EQ(sb.read("quillmere.log.old"), "older");

  fill(4194305);
  rotateLog(log);
  EXPECT_FALSE(pathExists(log));
  EXPECT_EQ(fileSize(log + ".old"), 4194305);  // the older copy is replaced

  rotateLog(sb.sub("missing.log"));  // nothing there: nothing happens
  EXPECT_FALSE(pathExists(sb.sub("missing.log.old")));
}

struct LogCase {
  const char* name;
  GLogLevelFlags level;
  const char* domain;  // null: no GLIB_DOMAIN field
  // Null means unset. An empty string is treated alike: MessageDropped passes "" and InfoDropped
  // null, and neither is logged.
  const char* gMessagesDebug;
  const char* want;  // null: not logged
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class GlibLog : public ::testing::TestWithParam<LogCase> {
protected:
  // The debug setting would otherwise carry over into the next test.
  void TearDown() override { glibLog::setDebug(nullptr); }
};

TEST_P(GlibLog, Line) {
  const LogCase& c = GetParam();
  glibLog::setDebug(c.gMessagesDebug);
  // The fields in the order GTK's warnings give them, with a length-bounded
  // message.
  std::vector<GLogField> f;
  // PRIORITY stays "4" in every row while the expected word changes, so the word has to come from
  // the level argument. A length of -1 marks a null-terminated value.
  f.push_back({"PRIORITY", "4", -1});
  f.push_back({"CODE_FILE", "../gtk/gtkwidget.c", -1});
  f.push_back({"CODE_LINE", "42", -1});
  f.push_back({"CODE_FUNC", "gtk_widget_do", -1});
  // The first 13 characters are "it went wrong"; the rest must not reach the line.
  f.push_back({"MESSAGE", "it went wrong and more", 13});
  // The domain is added last, yet the expected lines put it before code_func, so output order does
  // not follow field order.
  if (c.domain) f.push_back({"GLIB_DOMAIN", c.domain, -1});
  auto line = glibLog::line(c.level, f.data(), f.size());
  if (!c.want) {
    // The streamed *line is evaluated only when the check fails, which is when there is a value.
    EXPECT_FALSE(line.has_value()) << *line;
  } else {
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.want);
  }
}

// Any non-empty debug setting lets info and message records through, even one naming another
// domain. Debug records need "all" or their own domain as a whole name: "Adwaita GtkSuffix" does
// not match Gtk, "Adwaita,Gtk" does. A debug record without a domain passes once something is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlibLog,
    ::testing::Values(
        LogCase{"Warning", G_LOG_LEVEL_WARNING, "Gtk", nullptr, "WARN it went wrong glib_domain=Gtk code_func=gtk_widget_do"},
        LogCase{"Critical", G_LOG_LEVEL_CRITICAL, "Gtk", nullptr, "ERROR it went wrong glib_domain=Gtk code_func=gtk_widget_do"},
        LogCase{"FatalError", GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), nullptr, nullptr,
                "ERROR it went wrong code_func=gtk_widget_do"},
        LogCase{"InfoDropped", G_LOG_LEVEL_INFO, "Gtk", nullptr, nullptr},
        LogCase{"MessageDropped", G_LOG_LEVEL_MESSAGE, "Gtk", "", nullptr},
        LogCase{"InfoWithDebugSet", G_LOG_LEVEL_INFO, "Gtk", "Adwaita", "INFO it went wrong glib_domain=Gtk code_func=gtk_widget_do"},
        LogCase{"MessageIsInfo", G_LOG_LEVEL_MESSAGE, "Gtk", "all", "INFO it went wrong glib_domain=Gtk code_func=gtk_widget_do"},
        LogCase{"DebugOtherDomainDropped", G_LOG_LEVEL_DEBUG, "Gtk", "Adwaita GtkSuffix", nullptr},
        LogCase{"DebugItsDomain", G_LOG_LEVEL_DEBUG, "Gtk", "Adwaita,Gtk", "DEBUG it went wrong glib_domain=Gtk code_func=gtk_widget_do"},
        LogCase{"DebugAll", G_LOG_LEVEL_DEBUG, "GLib-GIO", "all", "DEBUG it went wrong glib_domain=GLib-GIO code_func=gtk_widget_do"},
        LogCase{"DebugWithoutDomain", G_LOG_LEVEL_DEBUG, nullptr, "Adwaita", "DEBUG it went wrong code_func=gtk_widget_do"},
        LogCase{"DebugWithoutFlag", G_LOG_LEVEL_DEBUG, nullptr, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirLock, SecondTakerRefusedUntilReleased) {
  test::Sandbox sb;
  auto first = DirLock::take(sb.path());
  ASSERT_TRUE(first) << first.error().what();
  // Taken from the same process on purpose: a lock of the fcntl record kind would not conflict
  // here.
  auto second = DirLock::take(sb.path());
  ASSERT_FALSE(second);
  EXPECT_STREQ(second.error().what(), "Quillmere is already running with this data directory.");
  // A forked process (another program) is refused as well.
  pid_t pid = fork();
  // The child leaves through _exit so it runs none of the test program's exit handlers. Status 7
  // means refused, 0 means it got the lock.
  if (pid == 0) _exit(DirLock::take(sb.path()) ? 0 : 7);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 7);
  { DirLock drop = std::move(*first); }
  // The lock moved into drop and ended with that scope, so the directory is free although first
  // still exists.
  EXPECT_TRUE(DirLock::take(sb.path()));
  // The lock is on the directory itself: nothing was created in it.
  DIR* d = opendir(sb.path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace qm::gui
