// The desktop entry, the metainfo and the icons as the desktop's own tools
// read them, and the layout that cmake --install gives the program.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

const std::string kShare = std::string(QM_BUILD_DIR) + "/share";
const std::string kId = "app.quillmere.Quillmere";

// Runs a shell command; its exit status and combined output.
std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

bool have(const char* tool) { return sh(std::string("command -v ") + tool).first == 0; }

TEST(DataFiles, DesktopEntryValidates) {
  if (!have("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate missing (scripts/setup installs desktop-file-utils)";
  std::string path = kShare + "/applications/" + kId + ".desktop";
  auto [st, out] = sh("desktop-file-validate " + path);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "");  // no hints or warnings either
  auto text = readFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=quillmere\n"), std::string::npos);
  EXPECT_NE(text->find("\nIcon=" + kId + "\n"), std::string::npos);
}

TEST(DataFiles, MetainfoValidatesWithTheProjectVersion) {
  if (!have("appstreamcli")) GTEST_SKIP() << "appstreamcli missing (scripts/setup installs appstream)";
  std::string path = kShare + "/metainfo/" + kId + ".metainfo.xml";
  // --no-net: the validator would otherwise fetch every address it finds.
  auto [st, out] = sh("appstreamcli validate --no-net --no-color " + path);
  EXPECT_EQ(st, 0) << out;
  auto text = readFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<release version=\"1.0.9.1\""), std::string::npos);
  EXPECT_NE(text->find("<launchable type=\"desktop-id\">" + kId + ".desktop</launchable>"), std::string::npos);
}

// Both icons render; the picture has the app's blue (or, symbolic, dark
// ink) where the folder is and nothing in the corners.
TEST(DataFiles, IconsRender) {
  if (!have("rsvg-convert")) GTEST_SKIP() << "rsvg-convert missing (scripts/setup installs librsvg2-bin)";
  if (!have("convert")) GTEST_SKIP() << "ImageMagick's convert missing";
  test::Sandbox sb;
  struct Icon {
    std::string svg;
    int size;
    std::string centreLeft;  // a pixel on the folder's body, as convert prints it
  };
  for (const Icon& ic : {Icon{kShare + "/icons/hicolor/scalable/apps/" + kId + ".svg", 128, "srgba(53,132,228,1)"},
                         Icon{kShare + "/icons/hicolor/symbolic/apps/" + kId + "-symbolic.svg", 16, "srgba(46,52,54,1)"}}) {
    std::string png = sb.sub("icon.png");
    auto [st, out] = sh("rsvg-convert -w " + std::to_string(ic.size) + " -h " + std::to_string(ic.size) + " -o " + png +
                        " " + ic.svg);
    ASSERT_EQ(st, 0) << ic.svg << ": " << out;
    int x = ic.size / 8, y = ic.size * 3 / 4;
    auto [st2, px] = sh("convert " + png + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
                        "}] %[pixel:p{0,0}]' info:");
    ASSERT_EQ(st2, 0) << px;
    EXPECT_EQ(px, ic.centreLeft + " srgba(0,0,0,0)") << ic.svg;  // transparent corner
  }
}

TEST(DataFiles, InstallLayout) {
  test::Sandbox sb;
  auto [st, out] = sh(std::string(QM_CMAKE) + " --install " + QM_BUILD_DIR + " --prefix " + sb.path() +
                      " --component quillmere");
  ASSERT_EQ(st, 0) << out;
  for (const std::string& rel : std::vector<std::string>{"bin/quillmere", "share/applications/" + kId + ".desktop",
                          "share/metainfo/" + kId + ".metainfo.xml", "share/icons/hicolor/scalable/apps/" + kId + ".svg",
                          "share/icons/hicolor/symbolic/apps/" + kId + "-symbolic.svg"})
    EXPECT_TRUE(pathExists(sb.sub(rel))) << rel << "\n" << out;
  // The installed program runs from there.
  auto [vst, vout] = sh(sb.sub("bin/quillmere") + " --version");
  EXPECT_EQ(vst, 0);
  EXPECT_EQ(vout, "Quillmere 1.0.9.1\n");
}

}  // namespace
}  // namespace qm
