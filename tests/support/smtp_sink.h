// A minimal SMTP server on 127.0.0.1 (a free port) that keeps the messages it
// is given, for mailer tests.
//
// It speaks EHLO/HELO, AUTH PLAIN, MAIL, RCPT, DATA (dot-unstuffed), RSET,
// NOOP and QUIT, one thread per connection. It can require a login and be
// told to refuse at a given step, or to accept connections and never answer.
// Thread safe; the destructor closes every connection and joins its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/tcp.h"

namespace qm::test {

struct SmtpMessage {
  std::string from;             // MAIL FROM address, without <>
  std::vector<std::string> to;  // RCPT TO addresses
  std::string data;             // the DATA text, CRLF line ends, final ".\r\n" removed
  std::string authUser;         // the AUTH PLAIN user, empty without a login
};

enum class SmtpRefuse {
  None,
  Greeting,   // 554 at connect
  Sender,     // 550 to MAIL
  Recipient,  // 550 to RCPT
  Message,    // 554 after DATA's end
  Silent,     // never says anything
};

class SmtpSink {
public:
  SmtpSink();
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

  void refuse(SmtpRefuse step);
  // MAIL is refused (530) until AUTH PLAIN gave these; wrong ones get 535.
  void requireAuth(std::string user, std::string password);

  std::vector<SmtpMessage> messages() const;
  // Waits until at least n messages were accepted.
  bool waitForMessages(size_t n, std::chrono::milliseconds timeout) const;

private:
  void acceptLoop();
  void serve(Conn& c);

  std::unique_ptr<TcpListener> listener_;
  uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  bool stopping_ = false;
  SmtpRefuse refuse_ = SmtpRefuse::None;
  std::string user_, password_;
  std::vector<SmtpMessage> messages_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace qm::test
