/*
 * Checks how the configuration record is loaded from and saved to config.json, each time in a
 * fresh sandbox directory. LoadConfig takes the directory, the device ID and a host name source,
 * and writes the file when it is new, damaged or carries another device ID; otherwise it leaves
 * the bytes alone. Several tests therefore compare the raw file as well as the record in memory.
 * The damage tests also follow brokenCopy, which tells where the unreadable file was put.
 */
#include "core/config/config.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

// Gives a host name source with a fixed answer, so no result depends on the machine running the
// tests.
HostNameFunc host(std::string name) {
  return [name] { return Result<std::string>(name); };
}

TEST(ConfigFile, NewRecordIsSavedWithKeyOrderIndentAndOmissions) {
  test::Sandbox box;
  auto c = LoadConfig(box.path(), "dev1", host("laptop"));
  ASSERT_TRUE(c) << c.error().message();
  // "folders" is null until folders have been listed, and the optional keys are absent. The text
  // is compared by bytes, so key order and indentation are part of the format.
  EXPECT_EQ(box.read("config.json"),
            "{\n"
            "  \"device_id\": \"dev1\",\n"
            "  \"name\": \"laptop\",\n"
            "  \"autostart\": false,\n"
            "  \"folders\": null\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(::stat(box.sub("config.json").c_str(), &st), 0);
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(box.sub("config.json.tmp")));
}

TEST(ConfigFile, FullRecordKeepsTableOrderAndDropsOnlyEmptyOptionalKeys) {
  test::Sandbox box;
  Config c;
  c.path = box.sub("sub/dir/config.json");  // parents are created
  c.DeviceID = "d";
  c.Name = "n";
  c.Autostart = true;
  // The second folder shows the difference: its empty "rel" is still written, while a false
  // "on_request" is dropped.
  c.Folders = {{"f1", "Docs", "/home/u/Docs", "Docs", true}, {"f2", "Src", "/srv/src", "", false}};
  c.Account = Account{"acc", "google", "", true};
  c.Removed = true;
  c.Service = "https://mesh.example";
  c.Updates = "off";
  ASSERT_TRUE(c.save());
  const std::string want = R"({
  "device_id": "d",
  "name": "n",
  "autostart": true,
  "folders": [
    {
      "id": "f1",
      "label": "Docs",
      "path": "/home/u/Docs",
      "rel": "Docs",
      "on_request": true
    },
    {
      "id": "f2",
      "label": "Src",
      "path": "/srv/src",
      "rel": ""
    }
  ],
  "account": {
    "id": "acc",
    "provider": "google",
    "ulvara": true
  },
  "removed": true,
  "service": "https://mesh.example",
  "updates": "off"
}
)";
  EXPECT_EQ(box.read("sub/dir/config.json"), want);

  // The stored name wins over the host name "other"; if it did not, the file would differ below.
  auto back = LoadConfig(box.sub("sub/dir"), "d", host("other"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Folders, c.Folders);
  EXPECT_EQ(back->Account, c.Account);
  EXPECT_TRUE(back->Removed && back->Autostart);
  EXPECT_EQ(back->Service, c.Service);
  EXPECT_EQ(back->Updates, "off");
  EXPECT_EQ(box.read("sub/dir/config.json"), want) << "nothing changed, so nothing rewritten";

  // Once folders were listed, removing the last one leaves an empty list.
  back->Folders.clear();
  back->Account.reset();
  ASSERT_TRUE(back->save());
  std::string text = box.read("sub/dir/config.json");
  EXPECT_NE(text.find("\"folders\": []"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"account\""), std::string::npos) << text;
}

TEST(ConfigFile, ByteOrderMarkIsSkipped) {
  test::Sandbox box;
  // The three mark bytes are skipped before parsing, and the unknown key "extra" does not make the
  // file count as damaged.
  box.write("config.json", "\xEF\xBB\xBF{\"device_id\":\"dev1\",\"name\":\"Desk\",\"extra\":[1]}");
  auto c = LoadConfig(box.path(), "dev1", host("h"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "Desk");
  EXPECT_FALSE(pathExists(box.sub("config.json.broken")));
}

TEST(ConfigFile, UndecodableFileIsKeptAsBrokenAndReplaced) {
  // Damage covers more than bad syntax: a wrong type at the top or in a known field, an empty
  // file, a lone byte order mark and text after the object are all treated alike. Loading still
  // succeeds with a new record.
  for (std::string bad : {"{\"name\": ", "[1,2]", "{\"name\": 5}", "{\"folders\": {}}",
                          "{\"account\": \"x\"}", "", "\xEF\xBB\xBF", "{} trailing"}) {
    test::Sandbox box;
    box.write("config.json", bad);
    auto c = LoadConfig(box.path(), "dev1", host("h"));
    ASSERT_TRUE(c) << bad;
    EXPECT_EQ(c->Name, "h") << bad;
    // The copy holds the original bytes, including a byte order mark.
    EXPECT_EQ(box.read("config.json.broken"), bad);
    EXPECT_EQ(c->brokenCopy, box.sub("config.json.broken"));
    EXPECT_NE(box.read("config.json").find("\"device_id\": \"dev1\""), std::string::npos) << bad;
  }
}

// A file damaged again never replaces the copy kept the first time.
TEST(ConfigFile, EveryDamagedCopyIsKept) {
  test::Sandbox box;
  box.write("config.json.broken", "first damage");
  box.write("config.json.broken.2", "second damage");
  box.write("config.json", "{\"name\": ");
  auto c = LoadConfig(box.path(), "dev1", host("h"));
  ASSERT_TRUE(c);
  // The first copy has no number and the next is .2, so with both taken the new one becomes .3.
  EXPECT_EQ(c->brokenCopy, box.sub("config.json.broken.3"));
  EXPECT_EQ(box.read("config.json.broken"), "first damage");
  EXPECT_EQ(box.read("config.json.broken.2"), "second damage");
  EXPECT_EQ(box.read("config.json.broken.3"), "{\"name\": ");
  // A sound file leaves nothing to tell.
  auto again = LoadConfig(box.path(), "dev1", host("h"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->brokenCopy, "");
}

// ".local" is cut from the host name. If nothing remains, the source fails or there is no source
// at all, the name is "machine", and it is saved at once.
TEST(ConfigFile, DefaultNameFromHostName) {
  struct Case {
    HostNameFunc src;
    std::string want;
  } cases[] = {
      {host("studio.local"), "studio"},
      {host("studio"), "studio"},
      {host(""), "machine"},
      {host(".local"), "machine"},
      {[] { return Result<std::string>(fail("no host name")); }, "machine"},
      {nullptr, "machine"},
  };
  for (const auto& c : cases) {
    test::Sandbox box;
    auto cfg = LoadConfig(box.path(), "dev1", c.src);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Name, c.want);
    EXPECT_NE(box.read("config.json").find("\"name\": \"" + c.want + "\""), std::string::npos);
  }
}

TEST(ConfigFile, LongNameIsCutInMemoryOnly) {
  test::Sandbox box;
  // 81 bytes, of which the record keeps the first 64. Shortening alone is no reason to rewrite the
  // file.
  std::string longName = "a" + std::string(40 * 2, 'x');
  std::string text = "{\"device_id\": \"dev1\", \"name\": \"" + longName + "\"}";
  box.write("config.json", text);
  auto c = LoadConfig(box.path(), "dev1", host("h"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, longName.substr(0, 64));
  EXPECT_EQ(box.read("config.json"), text);

  // A cut never splits a character: the record stays writable.
  std::string wide = "a";
  // After the "a" each character takes two bytes, so a cut at 64 would fall inside the 32nd of
  // them. The name ends before it, at 1 + 31 * 2 = 63 bytes.
  for (int i = 0; i < 40; i++) wide += "\xC3\xA9";  // 81 bytes
  box.write("config.json", "{\"device_id\": \"dev1\", \"name\": \"" + wide + "\"}");
  c = LoadConfig(box.path(), "dev1", host("h"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, wide.substr(0, 63));
  ASSERT_TRUE(c->save());
  EXPECT_NE(box.read("config.json").find(wide.substr(0, 63)), std::string::npos);
}

// The ID passed in replaces the stored one and the file is rewritten. The empty folder list stays
// a list and does not turn into null.
TEST(ConfigFile, DeviceIdFollowsTheIdentity) {
  test::Sandbox box;
  box.write("config.json", "{\"device_id\": \"old\", \"name\": \"n\", \"folders\": []}");
  auto c = LoadConfig(box.path(), "new", host("h"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DeviceID, "new");
  std::string text = box.read("config.json");
  EXPECT_NE(text.find("\"device_id\": \"new\""), std::string::npos);
  EXPECT_NE(text.find("\"folders\": []"), std::string::npos);
}

TEST(ConfigFile, SaveWithoutPathDoesNothingAndFailureKeepsOldFile) {
  Config c;
  // A record without a path has nowhere to go, and save reports success.
  EXPECT_TRUE(c.save());

  test::Sandbox box;
  box.write("config.json", "old");
  // Writing a file below it makes config.json.tmp a directory. As save writes there before
  // touching config.json, it fails with the old contents intact.
  box.write("config.json.tmp/blocker", "");  // the temporary name cannot be created
  c.path = box.sub("config.json");
  EXPECT_FALSE(c.save());
  EXPECT_EQ(box.read("config.json"), "old");
}

}  // namespace
}  // namespace qm
