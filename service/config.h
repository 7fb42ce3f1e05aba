// quillmere-service settings: a JSON file, then QMS_ environment variables,
// then "--key=value" arguments, each overriding the one before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "service/mailer.h"

namespace qm::svc {

struct ProviderSetting {
  std::string id;
  std::string issuer;
  std::vector<std::string> clientIds;
  // Offered to programs as a sign-in button (GET /v1/app/providers), with
  // the first client ID and the endpoints of the issuer's discovery document.
  bool advertise = false;
  std::string name;                 // empty: the id
  std::vector<std::string> scopes;  // empty: openid, email, profile
  std::string loopback;             // the redirect's host: "127.0.0.1" (default) or "localhost"
};

struct Config {
  std::string listen = "127.0.0.1:8080";  // host:port; port 0 picks a free one
  std::string portFile;                    // the bound port is written here when set
  std::string dataDir = "quillmere-service-data";
  std::string database;  // empty: SQLite in dataDir; "postgresql://...": PostgreSQL
  int threads = 2;
  int storageThreads = 4;
  std::string tlsCert, tlsKey;  // both set: HTTPS/WSS; else plain HTTP
  std::string mailer = "log";   // "log" or "smtp"
  SmtpSettings smtp;
  std::vector<ProviderSetting> providers;
  std::vector<std::string> trustedProxies;  // addresses or CIDR blocks
  int64_t tokenTtlSeconds = 3600;
  int64_t codeTtlSeconds = 900;
  int codesPerAddressHour = 5;
  int codesPerIpHour = 20;
  // Password sign-ins: each try costs the guesser one request, so they are counted.
  int passwordsPerAddressHour = 20;
  int passwordsPerIpHour = 60;
  std::string instanceId;  // several instances on one PostgreSQL: empty = random
  std::string advertise;   // host:port where the other instances reach this one
};

// The text printed by --help.
std::string configHelp();

// Reads the settings from the command line (argv), the environment and the
// file named by --config (or QMS_CONFIG). wantHelp is set for --help.
Result<Config> loadConfig(int argc, char** argv, bool& wantHelp);

}  // namespace qm::svc
