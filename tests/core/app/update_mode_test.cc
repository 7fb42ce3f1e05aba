// The update mode: stored in config.json, shown by the snapshot, signalled.
#include <gtest/gtest.h>

#include "core/app/app.h"
#include "platform/base/file.h"
#include "platform/base/json.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The App is opened but not started: setting, showing and storing the mode needs no running
// engine.
struct UpdateMode : ::testing::Test {
  test::Sandbox sb;
  std::string data = sb.sub("data");
  std::unique_ptr<App> app;

  void SetUp() override {
    AppOptions o;
    o.Engine.LANPort = -1;
    o.Engine.UDPPort = -1;
    o.Engine.NoPortMap = true;
    auto a = OpenApp(data, o);
    ASSERT_TRUE(a) << a.error().message();
    app = std::move(*a);
  }
  // The "updates" key of the saved file, or "(absent)".
  std::string stored() {
    // Reads the file and not the App, so a mode kept only in memory would be noticed.
    auto text = readFile(data + "/config.json");
    EXPECT_TRUE(text.has_value());
    auto j = parseJson(text ? *text : "{}");
    if (!j || !j->contains("updates")) return "(absent)";
    return (*j)["updates"].get<std::string>();
  }
};

// "tell" is the default and is stored by leaving the key out. Going from "off" back to "tell"
// shows that an existing key is removed.
TEST_F(UpdateMode, StoredShownAndSignalled) {
  struct {
    const char* mode;
    const char* stored;
  } cases[] = {{"off", "off"}, {"auto", "auto"}, {"tell", "(absent)"}, {"off", "off"}, {"tell", "(absent)"}};
  for (const auto& c : cases) {
    // Uses up earlier signals, so the one seen below comes from SetUpdateMode.
    while (app->WaitChanged(0ms)) {
    }
    ASSERT_TRUE(app->SetUpdateMode(c.mode)) << c.mode;
    EXPECT_TRUE(app->WaitChanged(0ms)) << c.mode << ": no change signal";
    EXPECT_EQ(app->Snapshot().Updates, c.mode);
    EXPECT_EQ(stored(), c.stored) << c.mode;
  }
}

TEST_F(UpdateMode, UnknownModeChangesNothing) {
  ASSERT_TRUE(app->SetUpdateMode("off"));
  // Starting from "off" matters, because a stored unknown value would be shown as "tell".
  for (const char* bad : {"", "Auto", "never", "tell "}) {
    auto r = app->SetUpdateMode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unknown update setting");
    EXPECT_EQ(app->Snapshot().Updates, "off");
    EXPECT_EQ(stored(), "off");
  }
}

}  // namespace
}  // namespace qm
