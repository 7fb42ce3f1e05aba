// The "smtp" mailer: one plain-text UTF-8 message per send(), through libcurl
// to an smtp:// or smtps:// server.
//
// smtp:// upgrades with STARTTLS when the server offers it; a login (user and
// password, when set) is sent either way, so use smtps:// or a server that
// offers STARTTLS when the path to it is not trusted. The "from" setting may
// be a bare address or "Name <address>". Addresses holding line breaks,
// spaces or angle brackets are refused, so nothing can add headers or
// recipients. Each send() uses its own connection and ends by the deadline.
#pragma once

#include <chrono>
#include <memory>

#include "service/mailer.h"

namespace qm::svc {

// The same as makeSmtpMailer(settings) with a deadline other than 30 s.
std::unique_ptr<Mailer> makeSmtpMailer(const SmtpSettings& settings, std::chrono::milliseconds deadline);

}  // namespace qm::svc
