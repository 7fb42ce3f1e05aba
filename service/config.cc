/*
 * Builds the service's settings by laying three sources over one another and checking the result.
 * Environment variables and arguments are parsed first, each into a JSON object of its own,
 * because either may name the settings file; the file is then read and goes underneath them. Text
 * values get the JSON type of their key before the merge, so one typed reader serves the three
 * sources. A single key table decides which names are accepted and supplies the help text. The
 * range and pairing checks run last, on the merged values.
 */
#include "service/config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/json.h"

extern char** environ;

namespace qm::svc {
namespace {

struct Key {
  const char* name;
  const char* help;
};

// A name missing from this table is refused in all three sources, so a new setting starts here. It
// also needs a line in loadConfig that reads it, and a case in fromText if it is a number or a
// list, since text is otherwise kept as a JSON string. configHelp prints the entries in this
// order.
constexpr Key kKeys[] = {
    {"config", "path of a JSON file with these keys"},
    {"listen", "host:port to listen on (port 0: any free port), default 127.0.0.1:8080"},
    {"port_file", "write the bound port to this file"},
    {"data_dir", "directory for the SQLite database, default ./quillmere-service-data"},
    {"database", "postgresql://... to use PostgreSQL (several instances may share it)"},
    {"threads", "network threads, default 2"},
    {"storage_threads", "threads for storage calls, default 4"},
    {"tls_cert", "PEM certificate chain: serve HTTPS/WSS (with tls_key)"},
    {"tls_key", "PEM private key"},
    {"mailer", "\"log\" (print codes to standard output) or \"smtp\""},
    {"smtp_url", "smtp://host:port or smtps://host:port"},
    {"smtp_from", "sender address"},
    {"smtp_user", "SMTP login"},
    {"smtp_password", "SMTP password"},
    {"providers", "JSON list of {\"id\", \"issuer\", \"client_ids\": [...]} OpenID providers; with \"advertise\": true"
                  " (and optional \"name\", \"scopes\", \"loopback\") programs offer it as a sign-in button"},
    {"trusted_proxies", "addresses or CIDR blocks whose X-Forwarded-For is believed (comma separated)"},
    {"token_ttl_seconds", "account token life, default 3600"},
    {"code_ttl_seconds", "e-mail code life, default 900"},
    {"codes_per_address_hour", "e-mail codes per address and hour, default 5"},
    {"codes_per_ip_hour", "e-mail codes per client address and hour, default 20"},
    {"passwords_per_address_hour", "password sign-ins per e-mail address and hour, default 20"},
    {"passwords_per_ip_hour", "password sign-ins per client address and hour, default 60"},
    {"instance_id", "name of this instance among several on one PostgreSQL (letters and digits)"},
    {"advertise", "host:port where the other instances reach this one (plain HTTP), default the listen address"},
};

bool knownKey(const std::string& k) {
  for (const auto& key : kKeys)
    if (k == key.name) return true;
  return false;
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char other than EOF, and bytes
  // above 127 can be negative.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A value given as text (environment, command line) becomes the JSON type the
// key has: numbers for counts, lists for the list keys.
Result<Json> fromText(const std::string& key, const std::string& text) {
  if (key == "providers") {
    auto j = parseJson(text);
    if (!j) return fail(Error::wrap(key, j.error()));
    return *j;
  }
  if (key == "trusted_proxies") {
    Json list = Json::array();
    std::stringstream ss(text);
    std::string item;
    // Empty pieces are dropped, so "a,,b" gives two entries and an empty text gives an empty list.
    while (std::getline(ss, item, ','))
      if (!item.empty()) list.push_back(item);
    return list;
  }
  // Number keys are recognised by the shape of their names. A new one that fits none of these
  // patterns would stay text, and readInto would then refuse it as the wrong type.
  if (key == "threads" || key == "storage_threads" || key.ends_with("_seconds") || key.starts_with("codes_per") || key.starts_with("passwords_per")) {
    try {
      size_t used = 0;
      long long v = std::stoll(text, &used);
      // std::stoll stops at the first character it cannot use: for "12x" it returns 12 with used
      // at 2 of 3, and this check turns that into an error. Empty and out-of-range text make stoll
      // itself throw, and the same handler catches it.
      if (used != text.size()) throw std::invalid_argument(text);
      return Json(v);
    } catch (const std::exception&) {
      return fail(key + ": not a number: " + text);
    }
  }
  return Json(text);
}

template <class T>
Status readInto(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  // An absent key or a JSON null leaves out as it was, which is how the defaults in Config
  // survive. On a failed conversion out is not touched either.
  if (it == j.end() || it->is_null()) return ok();
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return fail(std::string(key) + ": wrong type");
  }
  return ok();
}

}  // namespace

std::string configHelp() {
  std::string s =
      "usage: quillmere-service [--key=value ...]\n"
      "The Quillmere account and mesh service. Settings come from a JSON file (--config),\n"
      "then QMS_<KEY> environment variables, then arguments, each overriding the last.\n\n";
  for (const auto& k : kKeys) {
    std::string upper = k.name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s += "  --" + std::string(k.name) + " (QMS_" + upper + ")\n      " + k.help + "\n";
  }
  return s;
}

Result<Config> loadConfig(int argc, char** argv, bool& wantHelp) {
  wantHelp = false;
  Json env = Json::object(), args = Json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (!kv.starts_with("QMS_")) continue;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // "QMS_DATA_DIR=/srv" has its '=' at 12, so the 8 characters from 4 on give DATA_DIR, then
    // data_dir.
    std::string key = lower(kv.substr(4, eq - 4));
    if (!knownKey(key)) return fail("unknown setting QMS_" + kv.substr(4, eq - 4));
    auto v = fromText(key, kv.substr(eq + 1));
    if (!v) return fail(v.error());
    env[key] = *v;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      wantHelp = true;
      // The caller must look at wantHelp before it uses this Config: it holds bare defaults, and
      // the file has not been read.
      return Config{};
    }
    if (!a.starts_with("--")) return fail("unexpected argument " + a);
    std::string key, value;
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      key = a.substr(2, eq - 2);
      value = a.substr(eq + 1);
    } else {
      key = a.substr(2);
      if (i + 1 >= argc) return fail("--" + key + " needs a value");
      value = argv[++i];
    }
    // Both spellings work: --data-dir becomes data_dir before the lookup.
    for (auto& c : key)
      if (c == '-') c = '_';
    if (!knownKey(key)) return fail("unknown setting --" + key);
    auto v = fromText(key, value);
    if (!v) return fail(v.error());
    args[key] = *v;
  }

  Json merged = Json::object();
  // An argument wins over QMS_CONFIG. A "config" key inside the file is accepted but leads to no
  // second file, as the path is settled here.
  std::string file = args.value("config", env.value("config", std::string()));
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) return fail("cannot read " + file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = parseJson(ss.str());
    if (!j) return fail(Error::wrap(file, j.error()));
    if (!j->is_object()) return fail(file + ": not a JSON object");
    for (auto& [k, v] : j->items()) {
      if (!knownKey(k)) return fail(file + ": unknown setting " + k);
      merged[k] = v;
    }
  }
  // The order sets the precedence: environment over file, then arguments over both. Values are
  // replaced whole, so a provider list from an argument does not add to the file's list.
  for (auto& [k, v] : env.items()) merged[k] = v;
  for (auto& [k, v] : args.items()) merged[k] = v;

  Config c;
  QM_TRY(readInto(merged, "listen", c.listen));
  QM_TRY(readInto(merged, "port_file", c.portFile));
  QM_TRY(readInto(merged, "data_dir", c.dataDir));
  QM_TRY(readInto(merged, "database", c.database));
  QM_TRY(readInto(merged, "threads", c.threads));
  QM_TRY(readInto(merged, "storage_threads", c.storageThreads));
  QM_TRY(readInto(merged, "tls_cert", c.tlsCert));
  QM_TRY(readInto(merged, "tls_key", c.tlsKey));
  QM_TRY(readInto(merged, "mailer", c.mailer));
  QM_TRY(readInto(merged, "smtp_url", c.smtp.url));
  QM_TRY(readInto(merged, "smtp_from", c.smtp.from));
  QM_TRY(readInto(merged, "smtp_user", c.smtp.user));
  QM_TRY(readInto(merged, "smtp_password", c.smtp.password));
  QM_TRY(readInto(merged, "trusted_proxies", c.trustedProxies));
  QM_TRY(readInto(merged, "token_ttl_seconds", c.tokenTtlSeconds));
  QM_TRY(readInto(merged, "code_ttl_seconds", c.codeTtlSeconds));
  QM_TRY(readInto(merged, "codes_per_address_hour", c.codesPerAddressHour));
  QM_TRY(readInto(merged, "codes_per_ip_hour", c.codesPerIpHour));
  QM_TRY(readInto(merged, "passwords_per_address_hour", c.passwordsPerAddressHour));
  QM_TRY(readInto(merged, "passwords_per_ip_hour", c.passwordsPerIpHour));
  QM_TRY(readInto(merged, "instance_id", c.instanceId));
  QM_TRY(readInto(merged, "advertise", c.advertise));
  // Relay room names are split at their first dot to find the owning instance (see admit in
  // service/http.cc), so an id with a dot in it would never match. An empty id passes.
  for (char ch : c.instanceId)
    if (!std::isalnum(static_cast<unsigned char>(ch))) return fail("instance_id: letters and digits only");
  if (auto it = merged.find("providers"); it != merged.end()) {
    if (!it->is_array()) return fail("providers: not a list");
    for (const auto& p : *it) {
      ProviderSetting ps;
      ps.id = jget<std::string>(p, "id");
      ps.issuer = jget<std::string>(p, "issuer");
      ps.clientIds = jget<std::vector<std::string>>(p, "client_ids");
      if (ps.issuer.empty() || ps.clientIds.empty()) return fail("providers: each needs \"issuer\" and \"client_ids\"");
      ps.advertise = jget<bool>(p, "advertise");
      ps.name = jget<std::string>(p, "name");
      ps.scopes = jget<std::vector<std::string>>(p, "scopes");
      ps.loopback = jget<std::string>(p, "loopback");
      if (!ps.loopback.empty() && ps.loopback != "127.0.0.1" && ps.loopback != "localhost")
        return fail("providers: \"loopback\" is \"127.0.0.1\" or \"localhost\"");
      if (ps.advertise && ps.id.empty()) return fail("providers: an advertised provider needs an \"id\"");
      c.providers.push_back(std::move(ps));
    }
  }
  if (c.threads < 1 || c.threads > 256) return fail("threads: 1 to 256");
  if (c.storageThreads < 1 || c.storageThreads > 256) return fail("storage_threads: 1 to 256");
  // True when just one of the two is set; both or neither passes.
  if (c.tlsCert.empty() != c.tlsKey.empty()) return fail("tls_cert and tls_key go together");
  if (c.mailer != "log" && c.mailer != "smtp") return fail("mailer: \"log\" or \"smtp\"");
  if (c.tokenTtlSeconds < 1 || c.codeTtlSeconds < 1) return fail("life times must be positive");
  return c;
}

}  // namespace qm::svc
