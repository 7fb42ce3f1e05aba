/*
 * Builds the provider list on the blocking pool and returns it as a JSON answer. Each row comes
 * from a process-wide cache or, when the entry is too old, from an HTTP fetch made without holding
 * the lock. Failures are cached as well as successes, and a provider without a row is skipped, so
 * the list can be empty.
 */
#include "service/providers.h"

#include <mutex>

#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/http/http.h"

namespace qm::svc {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kKeep = std::chrono::hours(1);
constexpr auto kRetry = std::chrono::minutes(1);
constexpr auto kFetch = std::chrono::seconds(10);

struct Entry {
  bool ok = false;
  SteadyClock::time_point at{};
  nlohmann::ordered_json row;
};

// One per process: a service runs one configuration.
std::mutex gMu;
std::map<std::string, Entry> gCache;  // by provider id, guarded by gMu

// A missing key and a value that is not a string both give "", so callers have one case to test.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The row of one provider, fetching its discovery document when due.
std::optional<nlohmann::ordered_json> rowOf(const ProviderSetting& p) {
  {
    std::lock_guard lk(gMu);
    auto it = gCache.find(p.id);
    // A failed entry 30 seconds old yields nothing without a fetch; at 61 seconds it is fetched
    // again, while a good entry of that age is still served.
    if (it != gCache.end() && SteadyClock::now() - it->second.at < (it->second.ok ? kKeep : kRetry)) {
      if (!it->second.ok) return std::nullopt;
      return it->second.row;
    }
  }
  std::string discovery = p.issuer;
  // A multi-tenant issuer names its tenant as a placeholder; its document is the "common" one.
  if (auto t = discovery.find("{tenantid}"); t != std::string::npos) discovery.replace(t, 10, "common");
  while (!discovery.empty() && discovery.back() == '/') discovery.pop_back();
  http::Request r;
  r.url = discovery + "/.well-known/openid-configuration";
  auto res = http::call(Context::background().withTimeout(kFetch), r);
  Entry e;
  // Taken after the call, so a slow fetch does not shorten the entry's life.
  e.at = SteadyClock::now();
  std::string why;
  if (!res) {
    why = res.error().message();
  } else if (res->status != 200) {
    why = res->statusText;
  } else if (auto doc = parseJson(res->body); !doc || !doc->is_object()) {
    why = "the discovery document is not a JSON object";
  } else {
    std::string auth = str(*doc, "authorization_endpoint"), token = str(*doc, "token_endpoint");
    if (auth.empty() || token.empty()) {
      why = "the discovery document names no authorisation or token endpoint";
    } else {
      e.ok = true;
      auto& row = e.row;
      row["id"] = p.id;
      row["name"] = p.name.empty() ? p.id : p.name;
      row["auth_url"] = auth;
      row["token_url"] = token;
      // front() requires a provider with at least one client ID.
      row["client_id"] = p.clientIds.front();
      row["scopes"] = p.scopes.empty() ? std::vector<std::string>{"openid", "email", "profile"} : p.scopes;
      row["loopback"] = p.loopback.empty() ? "127.0.0.1" : p.loopback;
    }
  }
  if (!e.ok) log::warn("provider {}: {}: {}", p.id, r.url, why);
  std::lock_guard lk(gMu);
  // A failure also replaces an earlier good row. Two callers may fetch the same provider at once;
  // the later store wins.
  gCache[p.id] = e;
  if (!e.ok) return std::nullopt;
  return e.row;
}

}  // namespace

Task<HttpAnswer> providersAnswer(Service& s) {
  const Config& cfg = s.cfg;
  auto list = [&cfg] {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& p : cfg.providers)
      if (p.advertise)
        if (auto row = rowOf(p)) rows.push_back(std::move(*row));
    return rows.dump();
  };
  std::string rows = co_await onPool(*s.pool, list);
  // rows is already serialised JSON, so it is joined in as it stands.
  co_return HttpAnswer{200, "{\"providers\":" + rows + "}"};
}

}  // namespace qm::svc
