/*
 * Makes real file changes in a sandbox and checks which paths the watcher reports, how closing it
 * ends a blocked read, and how directories are listed and opened. The helpers reduce each watcher
 * result to a string, so tests compare plain paths.
 */
#include "platform/fs/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "platform/base/file.h"
#include "platform/fs/dir.h"
#include "tests/support/fixtures.h"

#include <fcntl.h>

namespace qm::fs {
namespace {

std::string nextPath(Watcher& w) {
  auto ev = w.next();
  if (!ev) return "<closed>";
  if (auto* e = std::get_if<WatchEvent>(&*ev)) return e->path;
  return "<error>";
}

// Reads events until one carries want; returns every path read on the way.
std::vector<std::string> readUntil(Watcher& w, const std::string& want) {
  std::vector<std::string> got;
  // An error entry does not end the loop, only the wanted path or a close does; if neither comes,
  // the read blocks.
  while (got.empty() || got.back() != want) {
    got.push_back(nextPath(w));
    if (got.back() == "<closed>") break;
  }
  return got;
}

TEST(Watcher, EventsCarryPathsPerWatchedDirectory) {
  test::Sandbox sb;
  ASSERT_TRUE(makeDirs(sb.sub("a/b")));
  auto w = Watcher::create();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add(sb.sub("a")));
  sb.write("a/b/unwatched", "x");  // subdirectories are not watched by their parent's watch
  // Written second as a marker: once its event is read, one for the earlier file would already
  // have shown up.
  sb.write("a/new", "x");
  auto got = readUntil(**w, sb.sub("a/new"));
  EXPECT_EQ(std::count(got.begin(), got.end(), sb.sub("a/b/unwatched")), 0);

  ASSERT_TRUE((*w)->add(sb.sub("a/b")));
  ASSERT_EQ(::unlink(sb.sub("a/b/unwatched").c_str()), 0);
  got = readUntil(**w, sb.sub("a/b/unwatched"));
  EXPECT_EQ(got.back(), sb.sub("a/b/unwatched"));
  EXPECT_FALSE((*w)->add(sb.sub("missing")));
}

TEST(Watcher, CloseWakesABlockedReader) {
  auto w = Watcher::create();
  ASSERT_TRUE(w);
  std::string got;
  std::thread t([&] { got = nextPath(**w); });
  // Gives the thread time to block in the read, so that close has something to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*w)->close();
  t.join();
  EXPECT_EQ(got, "<closed>");
  EXPECT_FALSE((*w)->add("/tmp"));
}

TEST(ListDir, SortedWithoutDotEntries) {
  test::Sandbox sb;
  for (const char* n : {"b", "a", "C", "a.b"}) sb.write(n, "");
  ASSERT_TRUE(makeDirs(sb.sub("d")));
  Fd fd(::open(sb.path().c_str(), O_RDONLY | O_DIRECTORY));
  auto l = listDir(fd.get());
  ASSERT_TRUE(l);
  std::vector<std::string> names;
  for (auto& e : *l) names.push_back(e.name);
  // Byte order: upper case sorts before lower case, and a name before its extensions.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "a.b", "b", "d"}));
  ASSERT_EQ(::symlink("d", sb.sub("link").c_str()), 0);
  EXPECT_FALSE(openDirAt(fd.get(), "link"));  // never follows a link in place of a directory
  auto d = openDirAt(fd.get(), "d");
  ASSERT_TRUE(d);
  Fd owned(*d);
}

}  // namespace
}  // namespace qm::fs
