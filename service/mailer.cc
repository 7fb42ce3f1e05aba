#include "service/mailer.h"

#include <cstdio>
#include <mutex>

#include "platform/base/log.h"

namespace qm::svc {
namespace {

class LogMailer final : public Mailer {
public:
  Status send(const std::string& to, const std::string& subject, const std::string& body) override {
    // One lock so that messages sent from several threads do not interleave.
    std::lock_guard lock(mu_);
    std::string block = "mail to " + to + "\nsubject: " + subject + "\n" + body + "\n";
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
    log::info("mail to {}: {}", to, subject);
    return ok();
  }

private:
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Mailer> makeLogMailer() { return std::make_unique<LogMailer>(); }

}  // namespace qm::svc
