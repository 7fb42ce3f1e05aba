/*
 * Accepts SMTP connections on a free loopback port and keeps the delivered messages for a test to
 * read. acceptLoop gives each connection a thread running serve, which answers commands and
 * gathers one message at a time. Finished messages go into messages_ under mu_, and cv_ wakes
 * waitForMessages. serve copies the refusal step and credentials at its start, so changing them
 * affects only sessions that begin later.
 */
#include "tests/support/smtp_sink.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace qm::test {

namespace {

// Line reader over a Conn; lines end at LF, the CR before it is kept off.
class Lines {
public:
  explicit Lines(Conn& c) : c_(c) {}
  // Bytes after the first LF stay in buf_ for the next call, so several commands arriving in one
  // read come out one by one.
  Result<std::string> next() {
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bounds the memory a peer can use by sending over 1 MiB without a line end.
      if (buf_.size() > (1 << 20)) return fail("line too long");
      char tmp[4096];
      auto n = c_.read(tmp, sizeof tmp);
      if (!n) return std::unexpected(n.error());
      buf_.append(tmp, *n);
    }
  }

private:
  Conn& c_;
  std::string buf_;
};

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// "FROM:<a@b> SIZE=1" after the verb -> "a@b".
std::string pathArg(std::string_view rest) {
  // The empty sender "<>" gives an empty string, the same result as missing brackets.
  size_t lt = rest.find('<'), gt = rest.find('>');
  if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) return {};
  return std::string(rest.substr(lt + 1, gt - lt - 1));
}

}  // namespace

SmtpSink::SmtpSink() {
  auto l = TcpListener::listen("127.0.0.1", 0);
  if (!l) throw std::runtime_error("SmtpSink: " + l.error().message());
  listener_ = std::move(*l);
  port_ = listener_->port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The listener goes first: once the accept thread has ended, nothing adds to conns_ or threads_.
SmtpSink::~SmtpSink() {
  listener_->close();
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Closing the connections ends the reads that serve may be waiting in.
    for (auto& c : conns_) c->close();
    threads.swap(threads_);
  }
  // Joined without mu_, because serve takes that lock to store a message and would otherwise
  // deadlock with this loop.
  for (auto& t : threads) t.join();
}

void SmtpSink::refuse(SmtpRefuse step) {
  std::lock_guard lock(mu_);
  refuse_ = step;
}

// An empty user turns the login requirement off.
void SmtpSink::requireAuth(std::string user, std::string password) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
  password_ = std::move(password);
}

std::vector<SmtpMessage> SmtpSink::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

bool SmtpSink::waitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count is tested before waiting, so messages that came earlier satisfy the call at once;
  // false means the time ran out.
  return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

void SmtpSink::acceptLoop() {
  for (;;) {
    auto c = listener_->accept();
    if (!c) return;  // closed
    // Shared between conns_ and the serving thread, so the destructor can still close a connection
    // whose thread has finished.
    std::shared_ptr<Conn> conn(std::move(*c));
    std::lock_guard lock(mu_);
    if (stopping_) return;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] {
      serve(*conn);
      conn->close();
    });
  }
}

void SmtpSink::serve(Conn& c) {
  // A stuck client must not keep the sink's destructor waiting.
  c.setDeadline(Clock::now() + std::chrono::seconds(30));
  SmtpRefuse refuse;
  std::string wantUser, wantPassword;
  {
    std::lock_guard lock(mu_);
    refuse = refuse_;
    wantUser = user_;
    wantPassword = password_;
  }
  auto say = [&](std::string_view s) { return c.write(s.data(), s.size()).has_value(); };
  Lines in(c);
  // Sends nothing, not even a greeting, and discards input until the client leaves or the deadline
  // passes.
  if (refuse == SmtpRefuse::Silent) {
    while (in.next()) {
    }
    return;
  }
  if (refuse == SmtpRefuse::Greeting) {
    say("554 5.3.2 no service here\r\n");
    return;
  }
  if (!say("220 sink.test ESMTP\r\n")) return;

  std::string authUser;
  bool authed = wantUser.empty();
  SmtpMessage msg;
  bool inMail = false;
  for (;;) {
    auto line = in.next();
    if (!line) return;
    // "mail FROM:<a@b>" gives verb "MAIL" and rest "FROM:<a@b>"; a line without a space is all
    // verb.
    std::string verb = upper(line->substr(0, line->find(' ')));
    std::string_view rest = std::string_view(*line).substr(std::min(line->size(), verb.size()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);

    if (verb == "EHLO") {
      // The hyphen after 250 announces more lines; the space in the last one ends the reply.
      if (!say("250-sink.test\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n")) return;
    } else if (verb == "HELO") {
      if (!say("250 sink.test\r\n")) return;
    } else if (verb == "AUTH") {
      std::string mech = upper(rest.substr(0, rest.find(' ')));
      if (mech != "PLAIN") {
        if (!say("504 5.5.4 only PLAIN\r\n")) return;
        continue;
      }
      std::string resp;
      size_t sp = rest.find(' ');
      // The client may send its credentials on the AUTH line or wait for the empty 334 challenge
      // and send them on the next one.
      if (sp != std::string_view::npos) {
        resp = std::string(rest.substr(sp + 1));
      } else {
        if (!say("334 \r\n")) return;
        auto r = in.next();
        if (!r) return;
        resp = *r;
      }
      // authzid NUL authcid NUL password
      auto raw = crypto::base64Decode(resp);
      std::string user, pass;
      if (raw) {
        // For NUL "bob" NUL "pw", a is 0 and b is 4, so user is "bob" and pass is "pw". With fewer
        // than two NULs both stay empty.
        size_t a = raw->find('\0'), b = a == std::string::npos ? a : raw->find('\0', a + 1);
        if (b != std::string::npos) {
          user = raw->substr(a + 1, b - a - 1);
          pass = raw->substr(b + 1);
        }
      }
      // When no login is required, any response that decodes is accepted. A refused one leaves the
      // session open for another try.
      if (!raw || (!wantUser.empty() && (user != wantUser || pass != wantPassword))) {
        if (!say("535 5.7.8 Authentication credentials invalid\r\n")) return;
        continue;
      }
      authed = true;
      authUser = user;
      if (!say("235 2.7.0 Authentication successful\r\n")) return;
    } else if (verb == "MAIL") {
      if (!authed) {
        if (!say("530 5.7.0 Authentication required\r\n")) return;
      } else if (refuse == SmtpRefuse::Sender) {
        if (!say("550 5.7.1 sender refused\r\n")) return;
      } else {
        // A new MAIL discards whatever an unfinished one had gathered.
        msg = SmtpMessage{};
        msg.from = pathArg(rest);
        msg.authUser = authUser;
        inMail = true;
        if (!say("250 2.1.0 OK\r\n")) return;
      }
    } else if (verb == "RCPT") {
      if (!inMail) {
        if (!say("503 5.5.1 MAIL first\r\n")) return;
      } else if (refuse == SmtpRefuse::Recipient) {
        if (!say("550 5.1.1 no such user\r\n")) return;
      } else {
        msg.to.push_back(pathArg(rest));
        if (!say("250 2.1.5 OK\r\n")) return;
      }
    } else if (verb == "DATA") {
      if (!inMail || msg.to.empty()) {
        if (!say("503 5.5.1 RCPT first\r\n")) return;
        continue;
      }
      if (!say("354 End data with <CR><LF>.<CR><LF>\r\n")) return;
      for (;;) {
        auto l = in.next();
        if (!l) return;
        // Tested before the dot is removed: "." alone ends the message, while a stuffed ".." is
        // stored as ".".
        if (*l == ".") break;
        std::string_view text = *l;
        if (!text.empty() && text.front() == '.') text.remove_prefix(1);  // dot-stuffing
        msg.data.append(text);
        // Lines cut the line end off, so it is put back as CRLF even where the client sent a bare
        // LF.
        msg.data += "\r\n";
      }
      inMail = false;
      if (refuse == SmtpRefuse::Message) {
        if (!say("554 5.6.0 message refused\r\n")) return;
        continue;
      }
      {
        // Stored before the 250 reply, so a client that has seen the reply can rely on messages()
        // holding it.
        std::lock_guard lock(mu_);
        messages_.push_back(std::move(msg));
      }
      cv_.notify_all();
      if (!say("250 2.0.0 queued\r\n")) return;
    } else if (verb == "RSET") {
      // Drops the open message but keeps the login.
      inMail = false;
      if (!say("250 2.0.0 OK\r\n")) return;
    } else if (verb == "NOOP") {
      if (!say("250 2.0.0 OK\r\n")) return;
    } else if (verb == "QUIT") {
      say("221 2.0.0 bye\r\n");
      return;
    } else {
      if (!say("502 5.5.2 command not recognised\r\n")) return;
    }
  }
}

}  // namespace qm::test
