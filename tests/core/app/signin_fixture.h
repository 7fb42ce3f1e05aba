// Shared pieces of the sign-in tests: quillmere-service as a child process on
// loopback, a recording front for its account calls, a browser that makes
// one hop at a time, and an App kept to loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/app/app.h"
#include "tests/support/fixtures.h"
#include "tests/support/service_child.h"

namespace qm::test {


// One hop of a browser: no redirect is followed.
struct Hop {
  int status = 0;  // 0: no connection
  std::string location, body;
};

inline size_t hopBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// libcurl rather than httplib's client, which decodes the Location header.
inline Hop browse(const std::string& url, const std::string& form = "", bool post = false) {
  Hop h;
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, hopBody);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &h.body);
  if (post) {
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, form.c_str());
  }
  if (curl_easy_perform(c.get()) != CURLE_OK) return Hop{};
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  h.status = static_cast<int>(status);
  char* loc = nullptr;
  curl_easy_getinfo(c.get(), CURLINFO_REDIRECT_URL, &loc);
  if (loc) h.location = loc;
  return h;
}

inline std::string formEncode(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + httplib::detail::encode_query_param(k) + "=" +
                                           httplib::detail::encode_query_param(v);
  return out;
}

// The query of a URL, first value of each key.
inline std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  httplib::Params ps;
  httplib::detail::parse_query_text(url.substr(q + 1), ps);
  for (auto& [k, v] : ps) out.emplace(k, v);
  return out;
}

// The keys of a URL's query in their order.
inline std::vector<std::string> queryKeys(const std::string& url) {
  std::vector<std::string> out;
  auto q = url.find('?');
  std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
  std::stringstream ss(rest);
  std::string part;
  while (std::getline(ss, part, '&')) out.push_back(part.substr(0, part.find('=')));
  return out;
}

// Stands in front of the service's account calls, passing every request on
// and keeping (path, body) of each, so a test sees what the program sent.
class AccountFront {
public:
  explicit AccountFront(std::string upstream) : upstream_(std::move(upstream)) {
    // Routes, not a pre-routing handler: bodies are read only for routes.
    auto pass = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        calls_.emplace_back(req.path, req.body);
      }
      httplib::Client c(upstream_);
      c.set_read_timeout(60);
      httplib::Headers h;
      for (auto& [k, v] : req.headers)
        if (k == "Authorization") h.emplace(k, v);
      std::string ct = req.get_header_value("Content-Type");
      if (ct.empty()) ct = "application/json";
      auto r = req.method == "GET"      ? c.Get(req.target, h)
               : req.method == "DELETE" ? c.Delete(req.target, h, req.body, ct)
                                        : c.Post(req.target, h, req.body, ct);
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      if (r->has_header("Location")) res.set_header("Location", r->get_header_value("Location"));
      res.set_content(r->body, r->get_header_value("Content-Type").c_str());
    };
    srv_.Get(".*", pass);
    srv_.Post(".*", pass);
    srv_.Delete(".*", pass);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AccountFront() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Bodies sent to path, oldest first.
  std::vector<std::string> bodies(const std::string& path) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [p, b] : calls_)
      if (p == path) out.push_back(b);
    return out;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }

private:
  std::string upstream_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;  // guarded by mu_
};

// The account service base for Apps of this process, for the test's length.
class AccountBaseEnv {
public:
  explicit AccountBaseEnv(const std::string& base) { ::setenv("QMP_ACCOUNT", base.c_str(), 1); }
  ~AccountBaseEnv() { ::unsetenv("QMP_ACCOUNT"); }
};

// An App on a data directory, kept off the LAN and UDP, meeting service.
inline std::unique_ptr<App> openApp(const std::string& dir, const std::string& service) {
  AppOptions o;
  o.Service = service;
  o.Engine.LANPort = -1;
  o.Engine.UDPPort = -1;
  auto a = OpenApp(dir, o);
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  return a ? std::move(*a) : nullptr;
}

}  // namespace qm::test
