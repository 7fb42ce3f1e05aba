// A folder of 1,000,000 files in 10,000 directories, against find(1) over
// the same tree in the same run.
//
// Prints, each with its goal:
//   - the first scan and an unchanged re-scan, as ratios against
//     find DIR -printf '%s %T@\n' > /dev/null   (one status per file)
//   - the longest a pull or serving waits for the folder's lock during them
//   - the peak memory of one folder state holding the index (VmHWM)
//   - two engines on loopback holding the same folder, already in sync: the
//     time from their start until each has pulled the other's generation
//     with nothing applied, and their peak memory per node
//   - a TLS handshake with a third device while a full scan of the folder
//     runs
// With --scans-only it stops after the scans (for profiling them).
//
// The tree is kept under DIR/qm-scale-tree and reused by later runs (building
// it takes most of a first run); everything else is removed at the end.
//
// Reproduce: cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BENCH=ON &&
//            ninja -C build/release scale_bench && build/release/bench/scale_bench [DIR] [--scans-only]
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/config/config.h"
#include "core/connect/identity.h"
#include "core/connect/link.h"
#include "core/folder/folder.h"
#include "core/sync/engine.h"
#include "platform/base/file.h"
#include "platform/io/tcp.h"

using namespace qm;
using Sec = std::chrono::duration<double>;

namespace {

constexpr int kTop = 100;          // top-level directories
constexpr int kSub = 100;          // directories in each
constexpr int kFilesPerDir = 100;  // files in each of those
constexpr int kFiles = kTop * kSub * kFilesPerDir;
const std::string kFolderID = "scale";

double since(std::chrono::steady_clock::time_point t0) { return Sec(std::chrono::steady_clock::now() - t0).count(); }

template <class F>
double timeIt(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scale_bench: %s\n", what.c_str());
  std::exit(1);
}

// Peak resident memory of the process (VmHWM), MiB.
double peakMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// Runs scan while another thread takes the folder's lock every millisecond,
// as pulls and serving do; returns the scan's time and the longest wait.
std::pair<double, double> scanProbed(FolderState& fs) {
  std::atomic<bool> done{false};
  double worst = 0;
  std::thread prober([&] {
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      { auto lk = fs.lock(); }
      worst = std::max(worst, since(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  double t = timeIt([&] { fs.scan(); });
  done = true;
  prober.join();
  return {t, worst};
}

// Starts a new peak (VmHWM falls back to the current resident size).
void resetPeak() {
  malloc_trim(0);
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Empty files, all dated a year back so no scan takes them as fresh; built on
// two threads, and only once per DIR.
void buildTree(const std::string& top, const std::string& tree) {
  std::string done = top + "/complete";
  if (::access(done.c_str(), F_OK) == 0) {
    std::printf("reusing the tree of %d files under %s\n", kFiles, tree.c_str());
    return;
  }
  std::printf("building %d files in %d directories under %s\n", kFiles, kTop * kSub, tree.c_str());
  std::error_code ec;
  std::filesystem::remove_all(tree, ec);
  timespec old[2];
  old[0].tv_sec = old[1].tv_sec = ::time(nullptr) - 365 * 86400;
  old[0].tv_nsec = old[1].tv_nsec = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> next{0};
  auto work = [&] {
    for (int t; (t = next++) < kTop;) {
      for (int s = 0; s < kSub; ++s) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "/t%02d/s%02d", t, s);
        std::string d = tree + dir;
        if (auto m = makeDirs(d); !m) die(m.error().message());
        int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) die("open " + d);
        for (int f = 0; f < kFilesPerDir; ++f) {
          char name[32];
          std::snprintf(name, sizeof name, "file-%02d.dat", f);
          int fd = ::openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) die(d + "/" + name);
          ::futimens(fd, old);
          ::close(fd);
        }
        ::close(dfd);
      }
    }
  };
  std::thread helper(work);
  work();
  helper.join();
  if (auto w = writeFileAtomic(done, "ok\n"); !w) die(w.error().message());
  std::printf("built in %.1f s\n", since(t0));
}

// --- Engines, as tests/integration/engines.h makes them ---------------------

struct Node {
  std::string name, dataDir;
  std::shared_ptr<const Identity> id;
  std::shared_ptr<Engine> eng;

  Device device() const {
    Device d;
    d.ID = id->ID;
    d.Name = name;
    d.Pub = PubString(id->Pub);
    return d;
  }
  std::shared_ptr<FolderState> folder() { return eng->folder(kFolderID); }
  // The generation of the peer's folder this node last pulled (0: none).
  int64_t pulledFrom(const Node& peer) {
    auto p = eng->peerView(peer.id->ID);
    if (!p) return 0;
    auto s = p->synced.find(kFolderID);
    return s == p->synced.end() ? 0 : s->second;
  }
};

Node makeNode(const std::string& dataDir, const std::string& name) {
  Node n;
  n.name = name;
  n.dataDir = dataDir;
  if (auto m = makeDirs(dataDir); !m) die(m.error().message());
  auto id = LoadIdentity(dataDir);
  if (!id) die(id.error().message());
  n.id = std::make_shared<const Identity>(std::move(*id));
  auto cfg = LoadConfig(dataDir, n.id->ID, [name]() -> Result<std::string> { return name; });
  if (!cfg) die(cfg.error().message());
  EngineOptions o;
  o.DataDir = dataDir;
  o.Identity = n.id;
  o.Config = std::make_shared<Config>(std::move(*cfg));
  o.LANPort = -1;
  o.UDPPort = -1;
  n.eng = Engine::NewEngine(std::move(o));
  return n;
}

// One TLS + yamux link between a (dialling) and b over TCP loopback; the
// handshake's duration is the slower end's.
struct LinkPair {
  LinkPtr a, b;
  double seconds = 0;
};

LinkPair makeLinkPair(Node& a, Node& b) {
  auto ln = TcpListener::listen("127.0.0.1", 0);
  if (!ln) die(ln.error().message());
  Result<std::shared_ptr<muxLink>> lb = fail("not run");
  auto t0 = std::chrono::steady_clock::now();
  double tb = 0;
  std::thread acc([&] {
    auto c = (*ln)->accept();
    if (!c) return;
    std::string remote = (*c)->remoteAddr();
    lb = secureMux(*b.id, b.eng->trustFunc(), std::move(*c), false, "", "lan", "", remote, "tcp");
    tb = since(t0);
  });
  std::string addr = "127.0.0.1:" + std::to_string((*ln)->port());
  auto c = dialTCP(addr, std::chrono::seconds(5));
  if (!c) die(c.error().message());
  auto la = secureMux(*a.id, a.eng->trustFunc(), std::move(*c), true, b.id->ID, "lan", "", addr, "tcp");
  double ta = since(t0);
  acc.join();
  if (!la) die("link: " + la.error().message());
  if (!lb) die("link: " + lb.error().message());
  return LinkPair{*la, *lb, std::max(ta, tb)};
}

void addLinks(Node& a, Node& b, LinkPair& p) {
  std::thread t([&] { b.eng->addLink(p.b); });
  a.eng->addLink(p.a);
  t.join();
}

void copyIndex(const std::string& fromData, const std::string& toData) {
  if (auto m = makeDirs(toData + "/index"); !m) die(m.error().message());
  for (const char* ext : {".json", ".root"}) {
    std::error_code ec;
    std::filesystem::copy_file(fromData + "/index/" + kFolderID + ext, toData + "/index/" + kFolderID + ext,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) die("copy index: " + ec.message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --scans-only: the scans against find and nothing after them (for profiling).
  bool scansOnly = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--scans-only")
      scansOnly = true;
    else
      args.push_back(argv[i]);
  }
  std::string base = !args.empty() ? args[0] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string top = base + "/qm-scale-tree";
  std::string tree = top + "/tree";
  std::string work = base + "/qm-scale-work-" + std::to_string(::getpid());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  buildTree(top, tree);

  // --- Scans against find ---------------------------------------------------
  std::string findCmd = "find '" + tree + "' -printf '%s %T@\\n' > /dev/null";
  auto runFind = [&] {
    if (std::system(findCmd.c_str()) != 0) die("find failed");
  };
  runFind();  // warm the caches for every contender alike
  resetPeak();
  double before = peakMiB();

  // One find before each scan, so a change of the machine's load shows in
  // both alike.
  std::vector<double> findT, rescanT;
  size_t indexed = 0;
  FolderSummary sum;
  std::string seedData = work + "/seed";
  double first = 0, firstWait = 0, rescanWait = 0;
  {
    auto fs =
        newFolderState(seedData, "benchdevice00000", nullptr, FolderRecord{kFolderID, "Scale", tree, "", false});
    findT.push_back(timeIt(runFind));
    std::tie(first, firstWait) = scanProbed(*fs);
    std::printf("first scan: %.3f s (find %.3f s)\n", first, findT.back());
    for (int k = 0; k < 2; ++k) {
      findT.push_back(timeIt(runFind));
      auto [t, wait] = scanProbed(*fs);
      rescanT.push_back(t);
      rescanWait = std::max(rescanWait, wait);
      std::printf("re-scan:    %.3f s (find %.3f s)\n", rescanT.back(), findT.back());
    }
    sum = fs->summary();
    auto lk = fs->lock();
    indexed = fs->filesLocked().size();
  }
  double scanPeak = peakMiB();
  double f = median(findT), again = median(rescanT);
  if (scansOnly) {
    std::printf("first scan %.3f s = %.2fx find (%.3f s); re-scan %.3f s = %.2fx; peak %.1f MiB\n", first,
                first / f, f, again, again / f, scanPeak);
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
  }

  // --- Two engines holding the folder, already in sync ------------------------
  // Both index the same tree: each starts from the index the scans above
  // wrote, as a restart after syncing would.
  resetPeak();
  Node a = makeNode(work + "/node-a", "a");
  Node b = makeNode(work + "/node-b", "b");
  Node c = makeNode(work + "/node-c", "c");
  for (Node* n : {&a, &b, &c}) {
    std::vector<Device> devs = {a.device(), b.device(), c.device()};
    n->eng->SetDevices(devs);
  }
  copyIndex(seedData, a.dataDir);
  copyIndex(seedData, b.dataDir);

  auto t0 = std::chrono::steady_clock::now();
  double linkDuringStart = 0;
  {
    std::thread tb([&] {
      if (!b.eng->Start()) die("start b");
      if (auto s = b.eng->AddFolder(kFolderID, "Scale", tree, "", false); !s) die(s.error().message());
    });
    if (!a.eng->Start()) die("start a");
    if (auto s = a.eng->AddFolder(kFolderID, "Scale", tree, "", false); !s) die(s.error().message());
    tb.join();
  }
  double added = since(t0);
  int64_t genA0 = a.folder()->Gen(), genB0 = b.folder()->Gen();
  {
    LinkPair p = makeLinkPair(a, b);  // while both first scans run
    linkDuringStart = p.seconds;
    addLinks(a, b, p);
  }
  bool agreed = false;
  double scannedAt = 0;  // both first scans done
  while (since(t0) < 60) {
    auto fa = a.folder(), fb = b.folder();
    bool scanned = fa->scannedOnce() && fb->scannedOnce();
    if (scanned && scannedAt == 0) scannedAt = since(t0);
    if (scanned && a.pulledFrom(b) == fb->Gen() && b.pulledFrom(a) == fa->Gen()) {
      agreed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double inSync = since(t0);
  bool nothingApplied = a.folder()->Gen() == genA0 && b.folder()->Gen() == genB0;
  std::string statusA = a.eng->Status(kFolderID), statusB = b.eng->Status(kFolderID);
  double engPeak = peakMiB();

  // --- A handshake with a third device while a full scan runs ---------------
  // a and b stop talking first, so that the scan and the handshake share the
  // machine with nothing but each other.
  for (auto [n, peer] : {std::pair{&a, &b}, std::pair{&b, &a}})
    if (auto li = n->eng->link(peer->id->ID)) li->link->Close();
  for (auto t1 = std::chrono::steady_clock::now(); since(t1) < 10 && (a.eng->link(b.id->ID) || b.eng->link(a.id->ID));)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!c.eng->Start()) die("start c");
  auto fa = a.folder();
  std::atomic<bool> scanning{false};
  double scanT = 0, engineWait = 0;
  std::thread scanner([&] {
    scanning = true;
    scanT = timeIt([&] { fa->scan(); });
    scanning = false;
  });
  while (!scanning) std::this_thread::yield();
  // The handshake's trust check takes a's engine lock: how long does it
  // wait for it?
  std::string cPub = PubString(c.id->Pub);
  std::thread prober([&] {
    while (scanning) {
      auto t1 = std::chrono::steady_clock::now();
      (void)a.eng->trust(c.id->ID, cPub);
      engineWait = std::max(engineWait, since(t1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the walk
  LinkPair pc = makeLinkPair(c, a);
  bool stillScanning = scanning;
  scanner.join();
  prober.join();
  pc.a->Close();
  pc.b->Close();

  for (Node* n : {&a, &b, &c}) n->eng->Stop();

  std::printf("indexed entries:            %zu (live files %lld, bytes %lld)\n", indexed,
              static_cast<long long>(sum.liveFiles), static_cast<long long>(sum.liveBytes));
  std::printf("find (median of %zu):        %.3f s\n", findT.size(), f);
  std::printf("first scan:                 %.3f s   ratio %.2fx find (goal <= 2.0x)\n", first, first / f);
  std::printf("unchanged re-scan (med %zu): %.3f s   ratio %.2fx find (goal <= 1.5x)\n", rescanT.size(), again,
              again / f);
  std::printf("longest wait for the folder lock during a scan: first %.1f ms (it writes the index), re-scan "
              "%.1f ms\n",
              firstWait * 1000, rescanWait * 1000);
  std::printf("peak memory, one folder:    %.1f MiB (%.1f MiB before the scans; goal <= 400 MiB per node)\n",
              scanPeak, before);
  std::printf("two engines in sync:        %.3f s from start (folders added after %.3f s, both first scans done "
              "after %.3f s)%s%s (goal <= 10 s)\n",
              inSync, added, scannedAt, agreed ? "" : ", NOT REACHED",
              nothingApplied ? ", nothing applied" : ", SOMETHING APPLIED");
  if (!agreed) std::printf("  status: a \"%s\", b \"%s\"\n", statusA.c_str(), statusB.c_str());
  std::printf("  their peak memory:        %.1f MiB, %.1f MiB per node (goal <= 400 MiB per node)\n", engPeak,
              engPeak / 2);
  std::printf("  handshake a-b during their first scans: %.1f ms\n", linkDuringStart * 1000);
  std::printf("handshake during a scan:    %.1f ms (scan %.3f s, %s when it completed; goal < 100 ms)\n",
              pc.seconds * 1000, scanT, stillScanning ? "still running" : "ALREADY DONE");
  std::printf("  longest wait for a's engine lock during that scan: %.1f ms\n", engineWait * 1000);
  std::printf("reproduce: ninja -C build/release scale_bench && build/release/bench/scale_bench %s\n",
              base.c_str());

  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
