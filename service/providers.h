// GET /v1/app/providers: the configured OpenID providers marked "advertise",
// as rows of the program's provider table, so a self-hosted service can
// offer its own sign-in provider. The endpoints come from each issuer's
// discovery document, fetched on the blocking pool and kept for an hour (a
// failed fetch is tried again after a minute; that provider is left out
// meanwhile).
#pragma once

#include "service/http.h"

namespace qm::svc {

Task<HttpAnswer> providersAnswer(Service& s);

}  // namespace qm::svc
