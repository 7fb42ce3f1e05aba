// A quillmere-service for one test, on SQLite or on a PostgreSQL cluster
// shared by the test binary, with the sign-in steps the tests repeat.
#pragma once

#include <gtest/gtest.h>

#include "tests/service/client.h"

namespace qm::test::svc {

enum class Backend { Sqlite, Postgres };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& i) {
  return i.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// The cluster lives for the whole binary; made on first use.
PgCluster* sharedPg(std::string* skip);

class ServiceTest : public ::testing::TestWithParam<Backend> {
protected:
  void SetUp() override;
  // Starts (or restarts) the service with the backend's database plus args.
  void startService(std::vector<std::string> args = {});
  std::vector<std::string> backendArgs() const;

  // E-mail code sign-in of d: the token, and the account in *account.
  std::string signIn(const Device& d, const std::string& email, std::string* account = nullptr,
                     const std::string& name = "laptop");
  // Sign-in and /v1/join; the join answer.
  Json enrol(const Device& d, const std::string& email, std::string* token = nullptr);
  // A ready session of d; the "ready" message in *ready.
  std::unique_ptr<WsClient> session(const Device& d, const std::string& account, Json* ready = nullptr);
  // Runs SQL on the service's database behind its back, to break storage and
  // mend it again: empty on success, else the error.
  std::string sql(const std::string& statements);

  Sandbox box;
  std::unique_ptr<ServiceProcess> svc;
  Endpoint ep;
  PgCluster* pg = nullptr;
};

// A fresh address for this run.
std::string freshEmail();

}  // namespace qm::test::svc
