/*
 * Selects the usable sign-in providers and runs one browser sign-in from the authorisation URL to
 * the ID token. StartSignIn opens the loopback server and builds the URL; the browser's return
 * lands in handle, which checks the state and takes the token from the request or fetches it
 * through exchange. Outcomes, including the end of the caller's context, go through finish, which
 * stores the result and wakes Wait. The server then closes on a separate task, and waitClosed
 * joins that task before the flow is let go.
 */
#include "core/app/signin.h"

#include <algorithm>

#include "platform/base/log.h"
#include "platform/crypto/crypto.h"
#include "platform/http/http.h"

namespace qm {

namespace {

// The build's table: the JSON text with the client IDs filled in by CMake.
constexpr std::string_view kProviderTable =
#include "core/app/provider_table.inc"
    ;

// Bounds the token request, during which the browser is still waiting for its page.
constexpr auto kExchangeDeadline = std::chrono::seconds(20);
constexpr auto kCloseDelay = std::chrono::milliseconds(500);
constexpr size_t kMaxAnswer = 1 << 20;

const char* const kSignedIn = "You can close this tab and go back to Quillmere.";

// A missing key and a value of another type both give "", so callers treat a malformed field as
// absent.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One pass over the input, so the "&" of an entity just written is not escaped again: "<b" becomes
// "&lt;b".
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Serves both the authorisation URL's query and the token request's body. Fields keep the order
// given.
std::string formOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += http::formEncode(k) + "=" + http::formEncode(v);
  }
  return out;
}

// The host of an http(s) URL, lower-cased, brackets kept for IPv6; "" when
// the URL has user information or no host.
std::string urlHost(std::string_view url, std::string_view scheme) {
  // Skips the scheme by length alone, so the caller must have matched it first. "LOCALHOST:80/x"
  // after the scheme is cut to "LOCALHOST:80", then to "localhost".
  std::string_view rest = url.substr(scheme.size());
  auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // In "localhost@other" the real host is the part after the "@", so such URLs are refused rather
  // than taken apart.
  if (auth.find('@') != std::string_view::npos || auth.empty()) return {};
  std::string_view host = auth;
  // An IPv6 address contains colons itself, so it is cut at the bracket: "[::1]:80" gives "[::1]".
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h;
}

// https anywhere; plain http only to this machine's loopback.
bool safeEndpoint(const std::string& url) {
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("https://")) return !urlHost(url, "https://").empty();
  if (lower.starts_with("http://")) {
    std::string h = urlHost(url, "http://");
    // Whole-host comparison: a longer name that merely begins with "localhost" does not pass.
    return h == "127.0.0.1" || h == "[::1]" || h == "localhost";
  }
  return false;
}

// Accepts 1 to 32 characters: "my-idp.2" passes, "My IdP" fails on the capital and the space. The
// unsigned char matters, as islower and isdigit are undefined for negative values.
bool plainId(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (unsigned char c : id)
    if (!(std::islower(c) || std::isdigit(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

const Error& errSignInCancelled = Error::fixed("sign-in cancelled", ErrorKind::Canceled);

OJson Provider::toJson() const {
  OJson j;
  j["id"] = ID;
  j["name"] = Name;
  j["auth_url"] = AuthURL;
  j["token_url"] = TokenURL;
  j["client_id"] = ClientID;
  if (!ClientSecret.empty()) j["client_secret"] = ClientSecret;
  j["scopes"] = Scopes;
  j["loopback"] = Loopback;
  if (Relay) j["relay"] = true;
  return j;
}

Provider Provider::fromJson(const Json& j) {
  Provider p;
  p.ID = str(j, "id");
  p.Name = str(j, "name");
  p.AuthURL = str(j, "auth_url");
  p.TokenURL = str(j, "token_url");
  p.ClientID = str(j, "client_id");
  p.ClientSecret = str(j, "client_secret");
  if (auto it = j.find("scopes"); it != j.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_string()) p.Scopes.push_back(s.get<std::string>());
  p.Loopback = str(j, "loopback");
  p.Relay = jget<bool>(j, "relay");
  return p;
}

std::string_view builtinProviderTable() { return kProviderTable; }

std::vector<Provider> parseProviders(std::string_view json) {
  std::vector<Provider> out;
  auto j = parseJson(json);
  // Broken text yields an empty list and not an error; rows that are not objects are dropped one
  // by one.
  if (!j || !j->is_array()) return out;
  for (const auto& row : *j)
    if (row.is_object()) out.push_back(Provider::fromJson(row));
  return out;
}

std::string advertisedFault(const Provider& p, const std::vector<std::string>& taken) {
  if (!plainId(p.ID)) return "its id is not a plain name";
  // "email" is reserved here although the table need not contain it.
  if (p.ID == "email" || std::find(taken.begin(), taken.end(), p.ID) != taken.end())
    return "its id \"" + p.ID + "\" is taken";
  if (p.ClientID.empty()) return "it has no client ID";
  if (p.Relay) return "it asks to return through the account service";
  if (p.Loopback != "127.0.0.1" && p.Loopback != "localhost") return "its loopback host is not known";
  if (!safeEndpoint(p.AuthURL) || !safeEndpoint(p.TokenURL))
    return "its endpoints are not https (or http to this machine)";
  return {};
}

std::vector<Provider> usableProviders(const std::vector<Provider>& table, const std::vector<Provider>& advertised) {
  std::vector<Provider> out;
  // Every table ID stays reserved, also those this build leaves hidden.
  std::vector<std::string> taken;
  for (const auto& p : table) {
    taken.push_back(p.ID);
    if (!p.ClientID.empty()) out.push_back(p);
  }
  for (const auto& p : advertised) {
    if (std::string why = advertisedFault(p, taken); !why.empty()) {
      log::debug("sign-in: the service's provider {} is left out: {}", p.ID, why);
      continue;
    }
    // Of two acceptable advertised rows with one ID the first wins. A refused row reserves
    // nothing, so a later good row may still use its ID.
    taken.push_back(p.ID);
    out.push_back(p);
  }
  return out;
}

std::string randToken(size_t n) { return crypto::base64Encode(crypto::randomBytes(n), crypto::Base64::RawUrl); }

std::string DeviceNonce(std::string_view pub) {
  auto d = crypto::sha256(pub);
  return crypto::base64Encode(crypto::bytesView(d), crypto::Base64::RawUrl);
}

Result<std::shared_ptr<SignInFlow>> SignInFlow::StartSignIn(std::string_view pub, const std::string& appleReturn,
                                                            const Provider& p) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<SignInFlow> f(new SignInFlow());
  f->provider_ = p;
  f->state_ = randToken(24);
  // 48 bytes encode to 64 characters, within the 43 to 128 that PKCE allows for a verifier.
  f->verifier_ = randToken(48);
  const bool localhost = p.Loopback == "localhost";
  // The handler reaches the flow weakly: the server never keeps it alive.
  std::weak_ptr<SignInFlow> weak = f;
  auto srv = http::LoopbackServer::listen(localhost, [weak](const http::LoopbackRequest& r) {
    if (auto self = weak.lock()) return self->handle(r);
    return page("Not signed in", "Start again from Quillmere.");
  });
  if (!srv) return fail(srv.error());
  f->srv_ = std::move(*srv);
  f->port_ = f->srv_->port();
  // Built only now because the port is known once the server listens. The host name follows the
  // provider's Loopback setting.
  f->redirect_ = fmt::format("http://{}:{}/", localhost ? "localhost" : "127.0.0.1", f->port_);

  std::vector<std::pair<std::string, std::string>> q;
  std::string scopes;
  for (const auto& s : p.Scopes) scopes += (scopes.empty() ? "" : " ") + s;
  if (p.Relay) {
    // The port leads the state, as in "53124.<random>", so it travels with the browser through the
    // return page, whose own address is fixed. handle later compares the whole string, port
    // included.
    f->state_ = fmt::format("{}.{}", f->port_, randToken(24));
    f->redirect_ = appleReturn;
    q = {{"client_id", p.ClientID}, {"response_type", "code id_token"}, {"response_mode", "form_post"},
         {"redirect_uri", f->redirect_}, {"scope", scopes}, {"state", f->state_}, {"nonce", DeviceNonce(pub)}};
  } else {
    // Only the hash goes into the URL. The verifier stays in the flow until exchange sends it,
    // which proves that both requests come from the same program. The relay branch has no such
    // pair, since it never calls exchange.
    auto challenge = crypto::sha256(f->verifier_);
    q = {{"client_id", p.ClientID},
         {"response_type", "code"},
         {"redirect_uri", f->redirect_},
         {"scope", scopes},
         {"state", f->state_},
         {"nonce", DeviceNonce(pub)},
         {"code_challenge", crypto::base64Encode(crypto::bytesView(challenge), crypto::Base64::RawUrl)},
         {"code_challenge_method", "S256"},
         {"prompt", "select_account"}};
  }
  // Sorting by name gives the query a fixed parameter order, whichever branch built it.
  std::sort(q.begin(), q.end());
  f->url_ = p.AuthURL + "?" + formOf(q);
  return f;
}

SignInFlow::~SignInFlow() {
  // Cancelling first ends the closing delay, so the join below does not sit through it.
  stop_.cancel();
  closer_.stopAndJoin();
  // srv_ is null when listening failed in StartSignIn.
  if (srv_) srv_->close();
}

// Unlike the destructor this does not cancel stop_, so the last page keeps its time to reach the
// browser.
void SignInFlow::waitClosed() {
  closer_.stopAndJoin();
  if (srv_) srv_->close();
}

std::string SignInFlow::code() {
  std::lock_guard lk(mu_);
  return code_;
}

void SignInFlow::finish(std::string token, Status err) {
  {
    std::lock_guard lk(mu_);
    // A late caller, such as a context ending just after the browser returned, leaves the stored
    // outcome untouched.
    if (finishing_) return;
    finishing_ = true;
    token_ = std::move(token);
    err_ = std::move(err);
  }
  // Fired after the outcome is stored and with mu_ released, so a woken Wait can lock it at once
  // and find the result.
  done_.fire();
  // The task gets its own copies and no pointer to the flow, so it does not keep the flow alive.
  std::shared_ptr<http::LoopbackServer> srv = srv_;
  Context stop = stop_;
  closer_.spawn("signin-close", [srv, stop] {
    stop.waitFor(kCloseDelay);
    srv->close();
  });
}

Result<std::string> SignInFlow::Wait(const Context& ctx) {
  std::weak_ptr<SignInFlow> weak = weak_from_this();
  // The end of ctx is turned into a finish call, so the wait below has a single event to watch.
  // The weak pointer keeps this callback from holding the flow.
  uint64_t t = ctx.onDone([weak, ctx] {
    if (auto self = weak.lock()) self->finish({}, ctx.err());
  });
  done_.wait();
  ctx.removeOnDone(t);
  std::lock_guard lk(mu_);
  if (!err_) return fail(err_.error());
  return token_;
}

http::LoopbackAnswer SignInFlow::handle(const http::LoopbackRequest& r) {
  // Browsers also ask for things like an icon; those requests must not touch the sign-in.
  if (r.path != "/") return {404, "text/plain; charset=utf-8", "404 page not found\n"};
  // A wrong state does not call finish: a stray request cannot end the sign-in, and the real
  // return may still arrive.
  if (r.param("state") != state_) return page("Sign-in did not match", "Start again from Quillmere.");
  if (r.has("error")) {
    std::string msg = r.has("error_description") ? r.param("error_description") : r.param("error");
    finish({}, fail(msg));
    return page("Not signed in", msg);
  }
  if (provider_.Relay) {
    if (!r.has("id_token")) {
      finish({}, fail("no ID token"));
      return page("Not signed in", "The provider did not return a sign-in.");
    }
    {
      // Stored before finish, so whoever Wait wakes can already read it through code().
      std::lock_guard lk(mu_);
      code_ = r.param("code");
    }
    finish(r.param("id_token"), ok());
    return page("Signed in", kSignedIn);
  }
  if (!r.has("code")) {
    finish({}, fail("no authorisation code"));
    return page("Not signed in", "The provider did not return a code.");
  }
  // Runs inside the handler so that the page can show the final result. The deadline derives from
  // stop_, so cancelling that ends the request too.
  auto tok = exchange(stop_.withTimeout(kExchangeDeadline), r.param("code"));
  if (!tok) {
    finish({}, fail(tok.error()));
    return page("Not signed in", tok.error().message());
  }
  finish(*tok, ok());
  return page("Signed in", kSignedIn);
}

Result<std::string> SignInFlow::exchange(const Context& ctx, const std::string& code) {
  // OAuth requires redirect_uri to repeat the value sent in the authorisation URL, hence the
  // stored redirect_.
  std::vector<std::pair<std::string, std::string>> f = {{"grant_type", "authorization_code"},
                                                        {"code", code},
                                                        {"redirect_uri", redirect_},
                                                        {"client_id", provider_.ClientID},
                                                        {"code_verifier", verifier_}};
  if (!provider_.ClientSecret.empty()) f.emplace_back("client_secret", provider_.ClientSecret);
  http::Request req;
  req.method = "POST";
  req.url = provider_.TokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = formOf(f);
  req.hasBody = true;
  req.maxBody = kMaxAnswer;
  auto res = http::call(ctx, req);
  if (!res) return fail(res.error());
  std::string idToken, error, desc;
  // Parsed whatever the status, because OAuth token errors arrive as JSON with a status such as
  // 400.
  if (auto j = parseJson(res->body); j && j->is_object()) {
    idToken = str(*j, "id_token");
    error = str(*j, "error");
    desc = str(*j, "error_description");
  }
  // A 200 without an ID token is still a failure and falls through to the best text available:
  // description, error code, then status text.
  if (res->status == 200 && !idToken.empty()) return idToken;
  if (!desc.empty()) return fail(desc);
  if (!error.empty()) return fail(error);
  return fail("token request failed: " + res->statusText);
}

http::LoopbackAnswer SignInFlow::page(std::string_view title, std::string_view message) {
  // Callers pass plain text, which may come from the provider's error description; escaping
  // happens here, once for both.
  std::string t = htmlEscape(title), m = htmlEscape(message);
  http::LoopbackAnswer a;
  a.contentType = "text/html; charset=utf-8";
  a.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"color-scheme\" content=\"light dark\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" + t + "</title>\n"
           "<style>\n"
           ":root { color-scheme: light dark; }\n"
           "html, body { height: 100%; margin: 0; }\n"
           "body { display: flex; align-items: center; justify-content: center;\n"
           "  font: 16px system-ui, sans-serif; }\n"
           "main { max-width: 28rem; padding: 0 1rem; }\n"
           "h1 { font-size: 1.6rem; font-weight: 600; margin: 0 0 0.5rem; }\n"
           "</style>\n</head>\n<body>\n<main>\n"
           "<h1>" + t + "</h1>\n<p>" + m + "</p>\n"
           "</main>\n</body>\n</html>\n";
  return a;
}

}  // namespace qm
