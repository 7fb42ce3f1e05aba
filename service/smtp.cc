/*
 * Sends plain-text mail through libcurl's SMTP support. send() first checks the addresses and the
 * subject, as they go into envelope and header lines, then builds the whole message in memory, and
 * a read callback feeds it to libcurl in pieces. Settings and sender address stay fixed after
 * construction and each call has its own handle and buffer, so calls share nothing that changes
 * except libcurl's one-time setup.
 */
#include "service/smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/base/log.h"
#include "platform/crypto/crypto.h"

namespace qm::svc {

namespace {

// A bare address we can put into an SMTP path and a header as it is.
bool plainAddress(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  size_t at = a.rfind('@');
  // Both sides of the last '@' must be non-empty: "@b" fails with at 0, and "a@" with at + 1 equal
  // to the size.
  if (at == 0 || at == std::string_view::npos || at + 1 == a.size()) return false;
  // The type must be unsigned: as negative chars, UTF-8 bytes would count as below ' ' and be
  // refused.
  for (unsigned char c : a)
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' ||
        c == ';' || c == '"' || c == '\\')
      return false;
  return true;
}

// A header ends at its line break, so a value holding one would start another header.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A header value in RFC 2047 form when it is not plain ASCII.
std::string headerText(std::string_view s) {
  // One byte outside ASCII is enough to have the whole value encoded.
  for (unsigned char c : s)
    if (c >= 0x80) return "=?UTF-8?B?" + crypto::base64Encode(s) + "?=";
  return std::string(s);
}

// LF or CRLF line ends to CRLF, ending with one.
std::string crlfLines(std::string_view body) {
  std::string out;
  // Allows for one added CR per 32 bytes plus the final line end; with shorter lines the string
  // simply grows.
  out.reserve(body.size() + body.size() / 32 + 2);
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c == '\r') {
      // The LF that follows writes both characters. "a\r\nb\rc" thus becomes "a\r\nb\r\nc\r\n".
      if (i + 1 < body.size() && body[i + 1] == '\n') continue;
      out += "\r\n";  // a lone CR
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  // The size test keeps size() - 2 from wrapping below zero. An empty body becomes a single CRLF.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// Takes day and month names from fixed tables, since the mail format wants English ones whatever
// the locale. The time is UTC, which is what makes the literal +0000 right.
std::string rfc5322Date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The message and how much of it libcurl has taken. pos stays at or below text.size(), which the
// subtraction in onRead relies on.
struct Upload {
  std::string text;
  size_t pos = 0;
};

// Copies what fits and moves pos on; 0 tells libcurl that the data has ended. A 100-byte text with
// a 64-byte buffer gives 64, then 36, then 0.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t len = std::min(size * n, u->text.size() - u->pos);
  std::memcpy(buf, u->text.data() + u->pos, len);
  u->pos += len;
  return len;
}

class SmtpMailer final : public Mailer {
public:
  SmtpMailer(SmtpSettings s, std::chrono::milliseconds deadline) : s_(std::move(s)), deadline_(deadline) {
    // "Name <a@b>" or "a@b": the envelope wants the address alone.
    fromAddr_ = s_.from;
    size_t lt = s_.from.rfind('<');
    // For "Name <a@b>" lt is 5 and the size 10, so 3 characters from index 6 are taken: "a@b".
    // back() is reached only when a '<' was found, so the string is not empty.
    if (lt != std::string::npos && s_.from.back() == '>')
      fromAddr_ = s_.from.substr(lt + 1, s_.from.size() - lt - 2);
  }

  Status send(const std::string& to, const std::string& subject, const std::string& body) override {
    if (!plainAddress(to)) return fail("The e-mail address is not valid.");
    // plainAddress sees the bare address alone; the full setting, display name included, goes into
    // the From header and so needs its own test for line breaks.
    if (!plainAddress(fromAddr_) || hasLineBreak(s_.from))
      return fail("The service's mail sender address is not valid.");
    if (hasLineBreak(subject)) return fail("The e-mail subject must be one line.");
    static std::once_flag once;
    // libcurl wants its global setup done before handles are used; call_once makes simultaneous
    // first sends wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string domain = fromAddr_.substr(fromAddr_.rfind('@') + 1);
    Upload up;
    up.text = "Date: " + rfc5322Date() + "\r\n" +
              "From: " + s_.from + "\r\n" +
              "To: " + to + "\r\n" +
              "Subject: " + headerText(subject) + "\r\n" +
              "Message-ID: <" + crypto::hexEncode(crypto::randomBytes(16)) + "@" + domain + ">\r\n" +
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: 8bit\r\n"
              "\r\n" +
              crlfLines(body);

    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) return fail("Could not send the e-mail: cannot start a mail transfer.");
    const std::string mailFrom = "<" + fromAddr_ + ">";
    const std::string rcpt = "<" + to + ">";
    // libcurl keeps a pointer to this list and does not copy it, so the list must live until the
    // transfer has ended.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpts(curl_slist_append(nullptr, rcpt.c_str()),
                                                             curl_slist_free_all);
    char err[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, s_.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for timeouts, which does not go well with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // curl_easy_setopt is variadic and converts nothing: the argument must have the very type the
    // option reads, long here and curl_off_t for the size below.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(deadline_.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get());
    if (!s_.user.empty()) {
      curl_easy_setopt(c, CURLOPT_USERNAME, s_.user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, s_.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(up.text.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return ok();

    // Stays 0 when the transfer ended before any reply from the server.
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    std::string detail = err[0] ? err : curl_easy_strerror(rc);
    log::warn("smtp to {} via {}: {} (reply {})", to, s_.url, detail, code);
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail("The mail server did not answer in time.");
    // Tested before the reply code, since a refused login usually carries a code above 400 too and
    // would get the less exact message.
    if (rc == CURLE_LOGIN_DENIED) return fail("The mail server refused the service's login.");
    if (code >= 400) return fail(fmt::format("The mail server refused the message ({}).", code));
    return fail("Could not send the e-mail: " + detail);
  }

private:
  SmtpSettings s_;
  std::chrono::milliseconds deadline_;
  // Cut out of s_.from once; send() checks it, as a constructor cannot return a Status.
  std::string fromAddr_;
};

}  // namespace

std::unique_ptr<Mailer> makeSmtpMailer(const SmtpSettings& settings, std::chrono::milliseconds deadline) {
  return std::make_unique<SmtpMailer>(settings, deadline);
}

std::unique_ptr<Mailer> makeSmtpMailer(const SmtpSettings& settings) {
  return makeSmtpMailer(settings, std::chrono::seconds(30));
}

}  // namespace qm::svc
