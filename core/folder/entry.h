// One record of a folder's index, the safe-relative-path check and the fixed
// folder errors.
//
// An Entry is also the record carried in the "files" map of sync messages, so
// its JSON form is a wire format: keys "s", "m", "d", "dir", "o", "b", with
// "d" and "dir" left out when false, "o" when empty and "b" when 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config/paths.h"
#include "platform/base/error.h"
#include "platform/base/json.h"

namespace qm {

// Two file times closer than this count as equal everywhere.
inline constexpr int64_t kTimeSlackNs = 1'500'000'000;

inline bool sameTime(int64_t a, int64_t b) {
  int64_t d = a > b ? a - b : b - a;
  return d < kTimeSlackNs;
}

struct Entry {
  int64_t Size = 0;    // bytes; 0 for directories and deletions
  int64_t MTime = 0;   // ns since 1970 UTC (file time / first indexed / first missing)
  int64_t Base = 0;    // order of the replaced version, kept only while later than MTime
  std::string Origin;  // device ID where this version arose
  bool Deleted = false;
  bool Dir = false;

  // The entry's place in time when two devices' versions are compared.
  int64_t order() const { return Deleted ? MTime : (MTime > Base ? MTime : Base); }

  bool live() const { return !Deleted; }
  bool operator==(const Entry&) const = default;
};

// Base of a new local version recorded over prev (nullptr when the path had
// no entry): a local edit whose file time is older than the version it
// replaced must still sort after that version.
inline int64_t baseFor(const Entry* prev, int64_t newMTime) {
  int64_t b = 0;
  if (prev) b = prev->Deleted ? prev->MTime : prev->Base;
  return newMTime >= b ? 0 : b;
}

Json entryToJson(const Entry& e);
// Missing or mistyped keys read as zero values; unknown keys are ignored.
Entry entryFromJson(const Json& j);
// Appends the compact JSON object of e to out (the fast path for big indexes).
void appendEntryJson(std::string& out, const Entry& e);
// Appends s as a JSON string literal (quoted, escaped; invalid UTF-8 is not
// expected since every index key passes safeRel).
void appendJsonString(std::string& out, std::string_view s);


// Reads JSON text exactly as appendJsonString and appendEntryJson write it,
// without a JSON lexer, for the large indexes of our own files and messages.
// Every step returns false on anything else (spaces, other key orders,
// escapes the writer does not use, invalid UTF-8, numbers out of range), and
// the caller then reads the text with a full JSON reader; so what this
// accepts it reads as that reader would.
class OwnEntryReader {
public:
  explicit OwnEntryReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  // Consumes s when the text goes on with it.
  bool lit(std::string_view s);
  // A JSON integer that fits int64_t.
  bool integer(int64_t& v);
  // A JSON string literal.
  bool string(std::string& out);
  // The members of a "files" object after its '{', through its '}': each
  // path and entry goes to put, which returns false to stop.
  template <class Put>
  bool entries(Put&& put) {
    if (lit("}")) return true;
    for (;;) {
      std::string rel;
      Entry e;
      if (!string(rel) || !lit(":") || !entry(e) || !put(std::move(rel), std::move(e))) return false;
      if (lit("}")) return true;
      if (!lit(",")) return false;
    }
  }
  bool atEnd() const { return p_ == end_; }

private:
  bool entry(Entry& e);

  const char* p_;
  const char* end_;
};

// Fixed folder errors, compared with Error::is. The first three stop a pull.
extern const Error& errNotSynced;    // "the folder is no longer synced"
extern const Error& errWrongFolder;  // "this isn't the folder that was synced (...)"
extern const Error& errFolderEmpty;  // "this folder is empty on this device, ..."
extern const Error& errNotRegular;   // "not a regular file (...); left alone"
extern const Error& errCaseClash;    // "a name that differs only in case is in the way"

}  // namespace qm
