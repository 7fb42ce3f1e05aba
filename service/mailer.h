// Sending the sign-in code mails.
//
// A Mailer delivers one plain-text message. send() blocks (an SMTP mailer
// talks to its server): call it on the storage/blocking pool, never on the
// coroutine threads. Implementations are thread safe.
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"

namespace qm::svc {

class Mailer {
public:
  virtual ~Mailer() = default;
  virtual Status send(const std::string& to, const std::string& subject, const std::string& body) = 0;
};

// "smtp" mailer settings. url: "smtp://host:port" or "smtps://host:port";
// user and password are left out when the server needs no login.
struct SmtpSettings {
  std::string url;
  std::string from;
  std::string user;
  std::string password;
};

// The "log" mailer, for local use: writes each message to standard output
// (one block, flushed) and to the log, so an operator can read the code.
std::unique_ptr<Mailer> makeLogMailer();

// The "smtp" mailer (service/smtp.cc).
std::unique_ptr<Mailer> makeSmtpMailer(const SmtpSettings& settings);

}  // namespace qm::svc
