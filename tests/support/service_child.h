// quillmere-service as a child process on loopback, for the tests that sign
// in or meet through it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace qm::test {

inline std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The newest sign-in code the log mailer wrote for email into log (the
// service's standard output); "" before any.
inline std::string lastCodeIn(const std::string& log, const std::string& email) {
  auto at = log.rfind("mail to " + email + "\n");
  if (at == std::string::npos) return "";
  const std::string marker = "Your sign-in code is ";
  auto c = log.find(marker, at);
  return c == std::string::npos ? "" : log.substr(c + marker.size(), 6);
}

// quillmere-service as a child process with the log mailer; its standard
// output (where the mailer writes codes) goes to a file in dir.
class ServiceChild {
public:
  explicit ServiceChild(std::string dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }
  ~ServiceChild() { stop(); }

  // QM_SERVICE_BINARY picks another build's (an ASan build of the program
  // against a release service, say).
  static std::string binary() {
    if (const char* b = std::getenv("QM_SERVICE_BINARY")) return b;
#ifdef QM_SERVICE_BIN
    return QM_SERVICE_BIN;
#endif
    auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return (self.parent_path() / "service" / "quillmere-service").string();
  }

  // Starts on port (0: any free one; a restart reuses the last one), with
  // the settings given.
  bool start(int port = -1) { return start(port, {}); }
  bool start(const std::vector<std::string>& settings) { return start(-1, settings); }
  bool start(int port, const std::vector<std::string>& settings) {
    if (port < 0) port = port_;
    std::string portFile = dir_ + "/port";
    std::filesystem::remove(portFile);
    std::vector<std::string> argv{binary(), "--listen=127.0.0.1:" + std::to_string(port),
                                  "--port_file=" + portFile, "--data_dir=" + dir_ + "/data", "--mailer=log"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    pid_ = fork();
    if (pid_ == 0) {
      int o = ::open((dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int e = ::open((dir_ + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    bool up = waitFor(
        [&] {
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return std::filesystem::exists(portFile) && !readAll(portFile).empty();
        },
        std::chrono::seconds(30));
    if (!up || pid_ < 0) return false;
    port_ = std::stoi(readAll(portFile));
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string errors() const { return readAll(dir_ + "/stderr.log"); }
  // The newest sign-in code the log mailer printed for email.
  std::string lastCode(const std::string& email) const { return lastCodeIn(readAll(dir_ + "/stdout.log"), email); }

private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qm::test
