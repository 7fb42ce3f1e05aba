/*
 * Turns session messages into JSON text and back, and builds two strings a session starts with:
 * the connection URL and the text signed for a challenge. Incoming text passes the depth check
 * before the JSON parser sees it. Known keys are then read one by one, so a missing or mistyped
 * key leaves its field at the default and does not fail the message. The functions share no state.
 */
#include "core/mesh/msg.h"

#include "core/config/tags.h"
#include "platform/http/http.h"

namespace qm::mesh {
namespace {

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Counts brackets in one pass without recursion. It does not validate JSON: mismatched brackets
// are left to the parser. With max 2, "[[1]]" passes and "[[[" fails at its third bracket.
Status checkDepth(std::string_view text, int max) {
  int depth = 0;
  bool inStr = false, esc = false;
  for (char c : text) {
    if (inStr) {
      // The character after a backslash is consumed here, so an escaped quote does not end the
      // string and an escaped backslash does not escape what follows it.
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        inStr = false;
      continue;
    }
    if (c == '"') {
      inStr = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return fail("message nested too deep", ErrorKind::InvalidInput);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return ok();
}

std::string svcMsg::encode() const {
  OJson j = OJson::object();
  putIfNonEmpty(j, "t", t);
  putIfNonEmpty(j, "nonce", nonce);
  putIfNonEmpty(j, "sig", sig);
  putIfNonEmpty(j, "to", to);
  putIfNonEmpty(j, "from", from);
  if (!data.empty()) {
    // Text that does not parse is dropped from the message without an error, so a caller that
    // needs to know must check it first, as Send does.
    auto d = parseOJson(data);
    if (d) j["data"] = std::move(*d);
  }
  putIfNonEmpty(j, "id", id);
  putIfNonEmpty(j, "name", name);
  putIfNonEmpty(j, "rid", rid);
  putIfTrue(j, "ok", ok);
  putIfNonEmpty(j, "err", err);
  putIfNonEmpty(j, "account", account);
  if (!devices.empty()) {
    OJson list = OJson::array();
    for (const auto& d : devices) list.push_back(d.toJson());
    j["devices"] = std::move(list);
  }
  putIfNonEmpty(j, "ticket", ticket);
  putIfNonEmpty(j, "token", token);
  return j.dump();
}

Result<svcMsg> svcMsg::parse(std::string_view text) {
  QM_TRY(checkDepth(text));
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("message is not a JSON object", ErrorKind::InvalidInput);
  svcMsg m;
  m.t = str(*j, "t");
  m.nonce = str(*j, "nonce");
  m.sig = str(*j, "sig");
  m.to = str(*j, "to");
  m.from = str(*j, "from");
  // A value of any type is turned back into JSON text, so a string keeps its quotes. A null counts
  // as absent.
  if (auto it = j->find("data"); it != j->end() && !it->is_null()) m.data = it->dump();
  m.id = str(*j, "id");
  m.name = str(*j, "name");
  m.rid = str(*j, "rid");
  if (auto it = j->find("ok"); it != j->end() && it->is_boolean()) m.ok = it->get<bool>();
  m.err = str(*j, "err");
  m.account = str(*j, "account");
  // hasDevices lets handle tell an empty list, which replaces the engine's list, from an absent
  // key, which leaves it alone. Entries that are not objects are skipped.
  if (auto it = j->find("devices"); it != j->end() && it->is_array()) {
    m.hasDevices = true;
    for (const auto& d : *it)
      if (d.is_object()) m.devices.push_back(Device::fromJson(d));
  }
  m.ticket = str(*j, "ticket");
  m.token = str(*j, "token");
  return m;
}

// Nonce "n", account "a" and device "d" give the tag, then n, a and d on separate lines with no
// final newline. Order and separators are part of the signed bytes.
std::string authPayload(std::string_view nonce, std::string_view account, std::string_view device) {
  std::string s(kSessionAuthTag);
  s.append(nonce).append("\n").append(account).append("\n").append(device);
  return s;
}

std::string trimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string connectURL(std::string_view base, std::string_view account, std::string_view device) {
  std::string b = trimBase(base);
  std::string rest = b;
  std::string scheme = "ws";
  // The scheme must come off before the search for a slash below, which would otherwise stop
  // inside "://". A base without a scheme is taken as a host and gets "ws".
  if (auto p = b.find("://"); p != std::string::npos) {
    if (b.substr(0, p) == "https") scheme = "wss";
    rest = b.substr(p + 3);
  }
  // Only the host part of the base counts: the path is always the session's.
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  return scheme + "://" + rest + "/v1/connect?account=" + http::formEncode(account) +
         "&device=" + http::formEncode(device);
}

}  // namespace qm::mesh
