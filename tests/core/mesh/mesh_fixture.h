// Shared pieces of the mesh tests: a device (identity, configuration and
// engine in a sandbox) and a quillmere-service child process on loopback.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/connect/identity.h"
#include "core/mesh/account.h"
#include "core/mesh/service.h"
#include "core/sync/engine.h"
#include "tests/support/fixtures.h"

namespace qm::test {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One device: its engine runs no LAN or UDP layer.
struct MeshDevice {
  std::string dir;
  std::shared_ptr<const Identity> id;
  std::shared_ptr<Config> cfg;
  std::shared_ptr<Engine> eng;

  explicit MeshDevice(std::string d, const std::string& name = "") : dir(std::move(d)) { open(name); }
  ~MeshDevice() {
    if (eng) eng->Stop();
  }
  void open(const std::string& name) {
    auto i = LoadIdentity(dir);
    EXPECT_TRUE(i);
    id = std::make_shared<const Identity>(std::move(*i));
    auto c = LoadConfig(dir, id->ID);
    EXPECT_TRUE(c);
    cfg = std::make_shared<Config>(std::move(*c));
    if (!name.empty()) cfg->Name = name;
    EngineOptions o;
    o.DataDir = dir;
    o.Identity = id;
    o.Config = cfg;
    o.LANPort = -1;
    o.UDPPort = -1;
    eng = Engine::NewEngine(std::move(o));
  }
  // Stops the engine and opens the device again from its files.
  void reopen() {
    eng->Stop();
    eng.reset();
    open("");
  }
  void setAccount(const std::string& account) {
    eng->withConfig([&](Config& c) {
      c.Account = Account{account, "email", "me@example.org", true};
      return c.save();
    });
  }
  std::string pub() const { return PubString(id->Pub); }
  Device self(const std::string& name = "me") const {
    Device d;
    d.ID = id->ID;
    d.Name = name;
    d.Pub = pub();
    return d;
  }
};

// quillmere-service as a child process with the log mailer; its standard
// output (where the mailer writes codes) goes to a file in dir.
class ServiceChild {
public:
  explicit ServiceChild(std::string dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }
  ~ServiceChild() { stop(); }

  static std::string binary() {
    if (const char* b = std::getenv("QM_SERVICE_BINARY")) return b;
    auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return (self.parent_path() / "service" / "quillmere-service").string();
  }

  // Starts on port (0: any free one; a restart reuses the last one).
  bool start(int port = -1) {
    if (port < 0) port = port_;
    std::string portFile = dir_ + "/port";
    std::filesystem::remove(portFile);
    std::vector<std::string> argv{binary(), "--listen=127.0.0.1:" + std::to_string(port),
                                  "--port_file=" + portFile, "--data_dir=" + dir_ + "/data", "--mailer=log"};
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
          return std::filesystem::exists(portFile) && !slurp(portFile).empty();
        },
        std::chrono::seconds(30));
    if (!up || pid_ < 0) return false;
    port_ = std::stoi(slurp(portFile));
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string errors() const { return slurp(dir_ + "/stderr.log"); }
  // The newest sign-in code the log mailer printed for email.
  std::string lastCode(const std::string& email) const {
    std::string out = slurp(dir_ + "/stdout.log");
    auto at = out.rfind("mail to " + email + "\n");
    if (at == std::string::npos) return "";
    const std::string marker = "Your sign-in code is ";
    auto c = out.find(marker, at);
    return c == std::string::npos ? "" : out.substr(c + marker.size(), 6);
  }

private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

inline mesh::ServiceTimings quickTimings() {
  mesh::ServiceTimings t;
  t.backoffUnit = 20ms;
  t.stable = 5s;
  t.dial = 3s;
  t.handshake = 3s;
  t.keepAlive = 200ms;
  t.idle = 2s;
  return t;
}

// A device with the parts of the application object the account client uses.
struct Node : mesh::AccountHost {
  test::MeshDevice dev;
  std::string meshURL;
  std::unique_ptr<mesh::AccountClient> acct;
  std::mutex mu;
  std::shared_ptr<mesh::Service> svc;  // guarded by mu
  std::vector<std::pair<std::string, std::string>> signals;  // guarded by mu
  std::vector<mesh::svcMsg> relays;                                  // guarded by mu
  std::atomic<int> notified{0};

  Node(const std::string& dir, std::string meshBase, const std::string& name, Duration tokenMaxAge = 10min)
      : dev(dir, name), meshURL(std::move(meshBase)) {
    mesh::AccountOptions o;
    o.tokenPeriod = 100ms;
    o.tokenMaxAge = tokenMaxAge;
    acct = std::make_unique<mesh::AccountClient>(*this, o);
  }
  ~Node() override {
    acct->stop();
    if (auto s = takeService()) {
      s->Close();
      s->wait(5s);
    }
  }
  std::shared_ptr<Engine> engine() override { return dev.eng; }
  std::string meshBase() override { return meshURL; }
  void startService() override {
    mesh::ServiceOptions o;
    o.timings = quickTimings();
    o.onSignal = [this](const std::string& from, const std::string& data) {
      std::lock_guard lk(mu);
      signals.emplace_back(from, data);
    };
    o.onRelay = [this](const mesh::svcMsg& m) {
      std::lock_guard lk(mu);
      relays.push_back(m);
    };
    auto next = mesh::Service::start(dev.eng, meshURL, std::move(o));
    std::shared_ptr<mesh::Service> old;
    {
      std::lock_guard lk(mu);
      old = std::exchange(svc, next);
    }
    if (old) old->Close();
  }
  std::shared_ptr<mesh::Service> currentService() override {
    std::lock_guard lk(mu);
    return svc;
  }
  std::shared_ptr<mesh::Service> takeService() override {
    std::lock_guard lk(mu);
    return std::exchange(svc, nullptr);
  }
  void notify() override { notified++; }

  bool connected() {
    auto s = currentService();
    return s && s->Connected().first;
  }
  std::optional<Device> seen(const std::string& id) {
    for (const auto& d : dev.eng->Devices())
      if (d.ID == id) return d;
    return std::nullopt;
  }
};

}  // namespace qm::test
