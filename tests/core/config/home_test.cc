/*
 * Checks how labels and paths become a folder under the home directory, how the platform name is
 * chosen, and what random IDs look like. HomeDir() and platformName() read environment variables,
 * so the tests set these through ScopedEnv, which puts the earlier values back at scope end. The
 * path tests point SNAP_REAL_HOME at a sandbox and build the expected paths from it.
 */
#include "core/config/home.h"

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace qm {
namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // An empty optional means the variable was unset, so the destructor can tell that apart from a
    // variable set to an empty string.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CleanLabel, MakesOneSafePathComponent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" . My: Notes? . ", "My_ Notes_"},
      {"...", "Shared folder"},
      {"", "Shared folder"},
      {"a\"*/<>\\|b", "a_______b"},
      {"tab\there\x01", "tabhere"},
      {"  photos 2024  ", "photos 2024"},
      // White space that only shows after the dots are gone, and dots that
      // only show after the white space is gone, are both trimmed.
      {"\xC2\xA0..\xC2\xA0", "Shared folder"},
      {"\xE3\x80\x80. Docs .\xE3\x80\x80", "Docs"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanLabel(c.in), c.want) << c.in;

  EXPECT_EQ(cleanLabel(std::string(200, 'x')).size(), 120u);
  std::string wide = "x";
  for (int i = 0; i < 100; i++) wide += "\xC3\xA9";
  // 119 bytes, not 120: one byte for "x" plus 59 two-byte characters is 1 + 118, and a 60th would
  // end at 121.
  EXPECT_EQ(cleanLabel(wide), wide.substr(0, 119)) << "cut on a character boundary";
}

TEST(HomePaths, RelativeToHomeAndDefaultJoinPath) {
  test::Sandbox box;
  ScopedEnv snap("SNAP_REAL_HOME", box.path().c_str());
  ASSERT_EQ(*HomeDir(), box.path());

  struct RelCase {
    std::string path, want;
  } rels[] = {
      {box.path(), ""},
      {box.path() + "/", ""},
      {box.path() + "/Docs/Work", "Docs/Work"},
      {box.path() + "//Docs/./x/../Work/", "Docs/Work"},
      {box.path() + "-other/Docs", ""},
      {"/elsewhere", ""},
      {box.path() + "/../x", ""},
      {"relative/path", ""},
  };
  // The "-other" sibling shares the home path as a text prefix but lies outside it, so it gives
  // the same empty result as home itself.
  for (const auto& c : rels) EXPECT_EQ(homeRel(c.path), c.want) << c.path;

  struct JoinCase {
    std::string label, rel, want;
  } joins[] = {
      {"Docs", "Work/Docs", box.path() + "/Work/Docs"},
      {"My: Docs", "../outside", box.path() + "/My_ Docs"},
      {"Docs", "/etc", box.path() + "/Docs"},
      {"Docs", "a/./b", box.path() + "/Docs"},
      {"Docs", "a:b", box.path() + "/Docs"},
      {"..", "", box.path() + "/Shared folder"},
  };
  // rel is used only when it is already a plain relative path; "a/./b" is not, so the cleaned
  // label goes directly under home.
  for (const auto& c : joins) EXPECT_EQ(defaultJoinPath(c.label, c.rel), c.want) << c.rel;
}

TEST(HomePaths, HomeFallsBackToHomeVariable) {
  // An empty value counts as unset here, so HOME decides.
  ScopedEnv snap("SNAP_REAL_HOME", "");
  ScopedEnv home("HOME", "/home/someone");
  ASSERT_TRUE(HomeDir());
  EXPECT_EQ(*HomeDir(), "/home/someone");
}

TEST(Platform, EnvironmentOverridesAndMobile) {
  {
    ScopedEnv p("QMP_PLATFORM", "android-phone");
    EXPECT_EQ(platformName(), "android-phone");
    EXPECT_TRUE(IsMobile());
  }
  {
    ScopedEnv p("QMP_PLATFORM", nullptr);
    std::set<std::string> allowed = {"linux-laptop", "linux-desktop", "linux-server"};
    EXPECT_TRUE(allowed.count(platformName())) << platformName();
    EXPECT_FALSE(IsMobile());
  }
}

TEST(RandomID, SixteenLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    auto id = randomID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace qm
