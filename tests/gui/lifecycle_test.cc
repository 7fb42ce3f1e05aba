// The running application's own log: the stop signals (the first quits
// through the main loop, so shutdown saves everything, and gives both signals
// their default action back, so that a second one ends a stop that hangs),
// and the toolkit's warnings.
#include <signal.h>

#include <regex>

#include "tests/gui/harness.h"

namespace qm::gui::test {
namespace {

void (*handlerOf(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(Signals, FirstQuitsAndRestoresTheDefaultAction) {
  Gui g(fixture("signedout.json"));
  bool sent = false;
  EXPECT_TRUE(g.runUntilQuit([&] {
    // Watched while running: neither would end the process by itself.
    EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
    EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
    sent = true;
    kill(getpid(), SIGTERM);
  }, std::chrono::seconds(10)));
  ASSERT_TRUE(sent);
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  std::string log = g.data.read("quillmere.log");
  size_t said = log.find("terminated received; quitting"), stopped = log.find("Quillmere stopped");
  ASSERT_NE(said, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(said, stopped);
}

TEST(Logging, ToolkitWarningsGoToTheLog) {
  Gui g(fixture("signedout.json"));
  g.start();
  // GTK's own warning for a style sheet it cannot parse.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { colour: red; }", -1);
  g_object_unref(css);
  std::string log = g.data.read("quillmere.log");
  size_t at = log.find(" WARN Theme parser error: ");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(0, log.find('\n', at));
  line = line.substr(line.rfind('\n') + 1);
  // The date prefix, then the record; of its fields only the domain and the function.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} WARN Theme parser error: .*)"
                                                R"(No property named "colour" glib_domain=Gtk code_func=\w+)")))
      << line;
  // An informational record is left out unless G_MESSAGES_DEBUG was set.
  g_info("quiet unless asked for");
  EXPECT_EQ(g.data.read("quillmere.log").find("quiet unless asked for"), std::string::npos);
}

}  // namespace
}  // namespace qm::gui::test
