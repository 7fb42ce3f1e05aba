#include "core/folder/entry.h"

#include <charconv>
#include <cstdint>

namespace qm {

const Error& errNotSynced = Error::fixed("the folder is no longer synced");
const Error& errWrongFolder = Error::fixed(
    "this isn't the folder that was synced (is a drive or share not connected?), so nothing is "
    "written into it");
const Error& errFolderEmpty =
    Error::fixed("this folder is empty on this device, so nothing is copied into it");
const Error& errNotRegular =
    Error::fixed("not a regular file (a link, junction or cloud placeholder); left alone");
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

}  // namespace qm
