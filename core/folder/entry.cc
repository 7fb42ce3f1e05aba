/*
 * Turns an index Entry into JSON and back, and defines the errors that folder code shares. There
 * are two routes: one through a Json object, and one that appends text directly and parses it with
 * OwnEntryReader. That reader is no general JSON parser: it accepts just the layout
 * appendEntryJson writes, so the two must change together.
 */
#include "core/folder/entry.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace qm {

const Error& errNotSynced = Error::fixed("the folder is no longer synced");
const Error& errWrongFolder = Error::fixed(
    "this isn't the folder that was synced (is a drive or share not connected?), so nothing is "
    "written into it");
const Error& errFolderEmpty =
    Error::fixed("this folder is empty on this device, so nothing is copied into it");
const Error& errNotRegular =
    Error::fixed("not a regular file (a link, junction or cloud placeholder); left alone");
// caseClashError wraps this as a cause and adds the name on disk; applyDelete and applyDir still
// recognise it through is().
const Error& errCaseClash = Error::fixed("a name that differs only in case is in the way");

Json entryToJson(const Entry& e) {
  Json j = Json::object();
  j["s"] = e.Size;
  j["m"] = e.MTime;
  putIfTrue(j, "d", e.Deleted);
  putIfTrue(j, "dir", e.Dir);
  putIfNonEmpty(j, "o", e.Origin);
  putIfNonZero(j, "b", e.Base);
  return j;
}

Entry entryFromJson(const Json& j) {
  Entry e;
  // Anything but an object gives a default Entry, not an error.
  if (!j.is_object()) return e;
  e.Size = jget<int64_t>(j, "s");
  e.MTime = jget<int64_t>(j, "m");
  e.Deleted = jget<bool>(j, "d");
  e.Dir = jget<bool>(j, "dir");
  e.Origin = jget<std::string>(j, "o");
  e.Base = jget<int64_t>(j, "b");
  return e;
}

static void appendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters, a minus sign and 19 digits, so to_chars cannot run
  // out of room and its error code goes unchecked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the current run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass through unescaped and unchecked; it is the reader that tests for
    // valid UTF-8.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Order and spacing are part of the format, as OwnEntryReader::entry matches these same pieces
// literally. False flags, an empty Origin and a zero Base are left out.
void appendEntryJson(std::string& out, const Entry& e) {
  out += "{\"s\":";
  appendInt(out, e.Size);
  out += ",\"m\":";
  appendInt(out, e.MTime);
  if (e.Deleted) out += ",\"d\":true";
  if (e.Dir) out += ",\"dir\":true";
  if (!e.Origin.empty()) {
    out += ",\"o\":";
    appendJsonString(out, e.Origin);
  }
  if (e.Base != 0) {
    out += ",\"b\":";
    appendInt(out, e.Base);
  }
  out.push_back('}');
}

// Moves p_ on a match only, so a failed call can serve as the test for an optional field. The
// length is compared first to keep memcmp within the input.
bool OwnEntryReader::lit(std::string_view s) {
  if (size_t(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
  p_ += s.size();
  return true;
}

bool OwnEntryReader::integer(int64_t& v) {
  const char* b = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  const char* d = p_;
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  // No leading zeros (not JSON), no fraction or exponent (not an integer).
  if (p_ == d || p_ - d > 19 || (*d == '0' && p_ - d > 1)) return false;
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  // Nineteen digits can still overflow: 9999999999999999999 passes the length test and is refused
  // here.
  auto r = std::from_chars(b, p_, v);
  return r.ec == std::errc() && r.ptr == p_;
}

bool OwnEntryReader::string(std::string& out) {
  if (!lit("\"")) return false;
  out.clear();
  // Notes whether a byte outside ASCII was seen, so that plain ASCII strings skip the UTF-8 check
  // at the end.
  bool high = false;
  for (;;) {
    const char* run = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20) return false;
      high |= c >= 0x80;
      ++p_;
    }
    out.append(run, p_);
    if (p_ == end_) return false;
    // The scan stopped at a quote or a backslash, so whatever is not the closing quote begins an
    // escape.
    if (*p_++ == '"') break;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        // Only the control characters the writer escapes as \u00XX.
        if (end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0') return false;
        int v = 0;
        for (int i = 2; i < 4; ++i) {
          char h = p_[i];
          int x = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
          if (x < 0) return false;
          v = v * 16 + x;
        }
        if (v >= 0x20) return false;
        out.push_back(static_cast<char>(v));
        p_ += 4;
        break;
      }
      default: return false;
    }
  }
  return !high || validUtf8(out);
}

// Optional fields are set when present but not reset when absent, so e must arrive with its
// defaults. A failure can leave it partly filled. On success p_ stands just past the closing
// brace, and text after it is not looked at.
bool OwnEntryReader::entry(Entry& e) {
  if (!lit("{\"s\":") || !integer(e.Size) || !lit(",\"m\":") || !integer(e.MTime)) return false;
  // The tests follow the writer's order. For {"s":5,"m":7,"dir":true} the first fails without
  // moving, the second matches, the next two fail and the brace ends the entry.
  if (lit(",\"d\":true")) e.Deleted = true;
  if (lit(",\"dir\":true")) e.Dir = true;
  if (lit(",\"o\":") && !string(e.Origin)) return false;
  if (lit(",\"b\":") && !integer(e.Base)) return false;
  return lit("}");
}

}  // namespace qm
