/*
 * Runs one HTTP request to its end on the calling thread, and holds the status phrases and form
 * encoding that go with it. call() sets up an easy handle, drives it through a private multi
 * handle so that a context can interrupt the wait, and lets onBody collect the answer through a
 * Sink. What libcurl reports is then sorted into a response, a context error, a timeout or a
 * connection error, in an order that matters.
 */
#include "platform/http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace qm::http {

void globalInit() {
  // Threads that arrive during the first initialization wait in call_once until it is complete.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string statusText(int code) {
  static const std::pair<int, const char*> table[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // The binary search needs the table in ascending order of code; a new row must keep it. For a
  // gap such as 306 the search stops at 307, the comparison fails and the text is just "306".
  auto it = std::lower_bound(std::begin(table), std::end(table), code,
                             [](const auto& e, int c) { return e.first < c; });
  if (it != std::end(table) && it->first == code) return fmt::format("{} {}", code, it->second);
  return std::to_string(code);
}

// Decodes in one pass, so the output of an escape is not decoded again: "a%2Bb+c" becomes "a+b c",
// and "%252B" becomes "%2B". An escape cut off by the end of the input, as in "5%2", is copied
// unchanged.
std::string formDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Works on bytes, not characters: a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9". The
// unsigned type keeps bytes above 127 within the range std::isalnum accepts.
std::string formEncode(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

struct Sink {
  std::string* body;
  size_t cap;
  bool truncated = false;
};

// The body never grows past cap, so room cannot wrap below zero. With a cap of 10, 8 bytes held
// and 5 arriving, 2 are kept and truncated is set. An answer that fills the cap exactly is not
// truncated.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = size * n;
  size_t room = s->cap - s->body->size();
  if (len > room) {
    s->body->append(p, room);
    s->truncated = true;
    return 0;  // ends the transfer: nothing past the cap is read
  }
  s->body->append(p, len);
  return len;
}

struct EasyDel {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDel {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDel {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<Response> call(const Context& ctx, const Request& r) {
  globalInit();
  QM_TRY(ctx.err());
  std::unique_ptr<CURL, EasyDel> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDel> multi(curl_multi_init());
  if (!easy || !multi) return fail("http: cannot make a curl handle");
  CURL* h = easy.get();

  Response resp;
  Sink sink{&resp.body, r.maxBody};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDel> hdrs;
  for (const auto& [k, v] : r.headers) {
    std::string line = k + ": " + v;
    curl_slist* n = curl_slist_append(hdrs.get(), line.c_str());
    if (!n) return fail("http: out of memory");
    // The append returns the head of the list, which is the same pointer from the second header
    // on. Without the release, reset would free the list it is about to keep. If the append fails,
    // hdrs still owns the earlier lines.
    hdrs.release();
    hdrs.reset(n);
  }
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  // Names the method explicitly, because setting POSTFIELDS below would otherwise turn the request
  // into a POST.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  // A HEAD answer may announce a length but carries no body; without NOBODY libcurl would wait for
  // one.
  if (r.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (r.hasBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    // libcurl keeps this pointer without copying, so r.body must stay unchanged until the transfer
    // ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
  }
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count();
    // libcurl takes 0 as no timeout at all, so a deadline that has just passed, say -3 ms left, is
    // raised to 1 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }

  curl_multi_add_handle(multi.get(), h);
  CURLM* m = multi.get();
  // Cancellation may come from another thread, and curl_multi_wakeup is the multi call allowed
  // there. A wakeup sent just before the poll below is not lost: that poll returns at once.
  auto token = ctx.onDone([m] { curl_multi_wakeup(m); });
  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.done()) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  // The callback holds the bare multi handle, so it is unregistered before that handle is
  // destroyed.
  ctx.removeOnDone(token);
  curl_multi_remove_handle(m, h);

  if (!finished) {
    // The context is asked first, so a canceled call reports the cancellation and not a connection
    // failure.
    if (auto e = ctx.err(); !e) return fail(e.error());
    return fail(Error(fmt::format("http: {}", curl_easy_strerror(rc)), ErrorKind::Conn));
  }
  // onBody's early stop reaches us as a write error; only the one caused by the cap counts as
  // success.
  if (rc == CURLE_WRITE_ERROR && sink.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (auto e = ctx.err(); !e) return fail(e.error());
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // libcurl's timer, set from the same deadline, can fire before the context notices it. Both
    // routes give errDeadlineExceeded.
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return fail(Error::wrap(fmt::format("http: {}", detail), errDeadlineExceeded, ErrorKind::Timeout));
    return fail(Error(fmt::format("http: {}", detail), ErrorKind::Conn));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  resp.statusText = statusText(resp.status);
  resp.truncated = sink.truncated;
  return resp;
}

}  // namespace qm::http
