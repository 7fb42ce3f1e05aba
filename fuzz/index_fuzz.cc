// Fuzz target for index entries and whole index files: the input is a JSON
// text, read both as one entry (the record of the "files" map in sync
// messages) and as a folder's index file on disk.
//
// An entry must survive its two writers. The index file goes through
// FolderState::create from a scratch data folder; its streaming reader must
// load exactly what the entry reader makes of the parsed document: the same
// generation and, for every key that is a safe relative path and holds an
// object, the same entry. Documents with a repeated key are left out of that
// comparison (the streaming reader keeps the last scalar it saw, the parsed
// document the last value).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/folder/entry.h"
#include "core/folder/folder.h"
#include "fuzz/support.h"
#include "platform/base/file.h"

namespace qm {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "index_fuzz: %s\n", what);
  std::abort();
}

constexpr int64_t kNow = 777;

void checkEntry(const Json& j) {
  Entry e = entryFromJson(j);
  if (entryFromJson(entryToJson(e)) != e) broken("an entry does not survive entryToJson");
  std::string fast;
  appendEntryJson(fast, e);
  auto back = parseJson(fast);
  if (!back) broken("appendEntryJson wrote invalid JSON");
  if (*back != entryToJson(e)) broken("the two entry writers disagree");
  (void)e.order();
}

// Parses text, noting whether any object repeats a key.
Json parseNotingRepeats(std::string_view text, bool& repeated) {
  std::vector<std::set<std::string>> keys;
  repeated = false;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (ev == Json::parse_event_t::object_end) {
      keys.pop_back();
    } else if (ev == Json::parse_event_t::key) {
      if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  return Json::parse(text, cb, false);
}

void checkIndex(std::string_view text) {
  const std::string& dir = scratchDir("index-fuzz");
  static const bool made = makeDirs(dir + "/index") && makeDirs(dir + "/root");
  if (!made) broken("cannot make the scratch folders");
  {
    std::ofstream f(dir + "/index/f.json", std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) broken("cannot write the index file");
  }
  FolderOptions opts;
  opts.now = [] { return kNow; };
  auto st = FolderState::create(dir, "me", nullptr, FolderRecord{.ID = "f", .Label = "F", .Path = dir + "/root"},
                                std::move(opts));
  Index got = st->snapshot();
  int64_t gen = st->Gen();
  st.reset();
  // A damaged index is set aside for the user; one copy per input is enough.
  ::unlink((dir + "/index/f.json.broken").c_str());
  for (const auto& [rel, e] : got)
    if (!safeRel(rel)) broken("an index key is not a safe relative path");

  bool repeated = false;
  Json doc = parseNotingRepeats(text, repeated);
  if (doc.is_discarded() || repeated) return;
  Index want;
  int64_t wantGen = kNow;
  auto files = doc.is_object() ? doc.find("files") : doc.end();
  if (doc.is_object() && files != doc.end() && files->is_object()) {
    for (const auto& [rel, ej] : files->items())
      if (ej.is_object() && safeRel(rel)) want[rel] = entryFromJson(ej);
    auto g = doc.find("gen");
    if (g != doc.end() && g->is_number_integer()) {
      int64_t v = 0;
      if (!g->is_number_unsigned() || g->get<uint64_t>() <= uint64_t(INT64_MAX)) v = g->get<int64_t>();
      if (v != 0) wantGen = v;
    }
  }
  if (got != want) broken("the index reader and entryFromJson read different entries");
  if (gen != wantGen) broken("the index reader read another generation");
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qm::quietLogs();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto j = qm::parseJson(text)) {
    qm::checkEntry(*j);
    if (j->is_object())
      if (auto files = j->find("files"); files != j->end() && files->is_object())
        for (const auto& [_, e] : files->items()) qm::checkEntry(e);
  }
  qm::checkIndex(text);
  return 0;
}
