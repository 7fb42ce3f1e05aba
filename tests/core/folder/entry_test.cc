#include "core/folder/entry.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(EntryJson, KeysAndOmissionRules) {
  struct Case {
    Entry e;
    const char* json;
  };
  Entry full{.Size = 5, .MTime = 7, .Base = 9, .Origin = "dev\"1", .Deleted = true, .Dir = true};
  Case cases[] = {
      {Entry{}, R"({"m":0,"s":0})"},
      {Entry{.Size = 12, .MTime = -3}, R"({"m":-3,"s":12})"},
      {full, R"({"b":9,"d":true,"dir":true,"m":7,"o":"dev\"1","s":5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryToJson(c.e).dump(), c.json);
    // The fast writer must produce the same object as the tree writer.
    std::string fast;
    appendEntryJson(fast, c.e);
    EXPECT_EQ(Json::parse(fast), entryToJson(c.e)) << fast;
    EXPECT_EQ(entryFromJson(Json::parse(c.json)), c.e);
  }
  // Readers take mistyped or missing keys as zero and ignore unknown ones.
  Entry r = entryFromJson(Json::parse(R"({"s":"big","m":4,"x":1,"o":3})"));
  EXPECT_EQ(r, (Entry{.MTime = 4}));
}

TEST(EntryJson, NumbersOutsideInt64ReadAsZero) {
  // A float, however whole, or a number beyond int64 is not an integer key;
  // converting 1e300 used to be undefined behaviour.
  const char* texts[] = {
      R"({"s":1e300,"m":-1e300,"b":1.5e19,"o":"x"})",
      R"({"s":1.5,"m":2.0,"b":-0.0,"o":"x"})",
      R"({"s":9223372036854775808,"m":18446744073709551615,"b":1e3,"o":"x"})",
  };
  for (const char* t : texts) EXPECT_EQ(entryFromJson(Json::parse(t)), (Entry{.Origin = "x"})) << t;
  Entry edge = entryFromJson(Json::parse(R"({"s":9223372036854775807,"m":-9223372036854775808})"));
  EXPECT_EQ(edge, (Entry{.Size = INT64_MAX, .MTime = INT64_MIN}));
}

TEST(EntryJson, StringEscapes) {
  std::string out;
  appendJsonString(out, std::string("a\"b\\c\n\x01/\xc3\xa9", 10));
  EXPECT_EQ(Json::parse(out).get<std::string>(), std::string("a\"b\\c\n\x01/\xc3\xa9", 10));
}

TEST(EntryOrder, OrderAndBaseRule) {
  EXPECT_EQ((Entry{.MTime = 10, .Base = 20}).order(), 20);
  EXPECT_EQ((Entry{.MTime = 30, .Base = 20}).order(), 30);
  EXPECT_EQ((Entry{.MTime = 10, .Base = 20, .Deleted = true}).order(), 10);

  Entry deleted{.MTime = 100, .Base = 999, .Deleted = true};
  Entry live{.MTime = 50, .Base = 200};
  struct Case {
    const Entry* prev;
    int64_t mtime;
    int64_t base;
  } cases[] = {
      {nullptr, 5, 0},
      {&deleted, 60, 100},   // older edit after a deletion still sorts after it
      {&deleted, 100, 0},    // not later than the new time: dropped
      {&live, 150, 200},     // a live entry passes its own Base on
      {&live, 250, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(baseFor(c.prev, c.mtime), c.base) << c.mtime;
}

TEST(SafeRel, Table) {
  const char* good[] = {"a", "a/b.txt", "é/ß", "a b/.hidden", "..x/y.."};
  for (const char* p : good) EXPECT_TRUE(safeRel(p)) << p;
  std::string bad[] = {"", "/a", "a/", "a//b", ".", "a/./b", "..", "a/../b", "a\\b", "c:x",
                       std::string("a\xff"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                       std::string("a\0b", 3)};
  for (const auto& p : bad) EXPECT_FALSE(safeRel(p)) << p;
}

TEST(FolderErrors, TextsAndIdentity) {
  EXPECT_EQ(errNotSynced.message(), "the folder is no longer synced");
  EXPECT_EQ(errWrongFolder.message(),
            "this isn't the folder that was synced (is a drive or share not connected?), so nothing is "
            "written into it");
  EXPECT_EQ(errFolderEmpty.message(), "this folder is empty on this device, so nothing is copied into it");
  EXPECT_EQ(errNotRegular.message(), "not a regular file (a link, junction or cloud placeholder); left alone");
  EXPECT_EQ(errCaseClash.message(), "a name that differs only in case is in the way");
  Error wrapped = Error::wrap("pull", errWrongFolder);
  EXPECT_TRUE(wrapped.is(errWrongFolder));
  EXPECT_FALSE(wrapped.is(errFolderEmpty));
  EXPECT_FALSE(Error(errWrongFolder.message()).is(errWrongFolder));
}

}  // namespace
}  // namespace qm
