// Engine: the centre of the sync engine.
//
// It holds the account's device list and the trust rule, one FolderState per
// synced folder, one peerState per peer, the link table with the control
// channel, the pull queues, and the layers that find and link peers. The
// pull (pull.h) and the server (serve.h) reach it through small interfaces.
//
// Thread safety: every public method may be called from any thread. Lock
// order: mu_ (the engine lock), then a folder's lock; jobMu_, saveMu_ and
// the folders' own locks are leaves never held while taking mu_. Links are
// closed only after mu_ is released. No network or disk work happens under
// mu_ except saving the configuration.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/connect/identity.h"
#include "core/connect/lan.h"
#include "core/connect/link.h"
#include "core/sync/device.h"
#include "core/sync/proto.h"
#include "core/sync/pull.h"
#include "core/sync/serve.h"
#include "core/sync/status.h"
#include "core/folder/folder.h"
#include "core/sync/timings.h"
#include "platform/base/spawn.h"
#include "platform/base/sync.h"
#include "platform/base/timer.h"

namespace qm {

class FolderState;

// Applies the bounds on a state received from a peer: false when it must be
// ignored whole; otherwise drops the folders that break a bound.
bool limitPeerState(PeerState& st);

// The engine's view of the mesh service session.
class Hub {
public:
  virtual ~Hub() = default;
  [[nodiscard]] virtual qm::Status Send(const std::string& deviceID, const std::string& bytes) = 0;
  virtual void Close() = 0;
};

// A layer the engine starts and closes (LAN, UDP); later layers plug in here.
class Layer {
public:
  virtual ~Layer() = default;
  virtual void close() = 0;
  // What the view model shows of the UDP layer; none from a layer that tells nothing.
  virtual std::optional<UDPFacts> facts() { return std::nullopt; }
};

// The connector's face towards the engine: pokes and back-off resets never block.
class ConnectorSeam {
public:
  virtual ~ConnectorSeam() = default;
  virtual void poke() = 0;
  virtual void resetBackoff(const std::string& deviceID) = 0;
  virtual void stop() = 0;
  // The connector's record of a device, read under its own lock; none until
  // the connector keeps one.
  virtual std::optional<ConnectorPeer> peerRecord(const std::string&) { return std::nullopt; }
};

// An entry of the link table.
struct linkInfo {
  LinkPtr link;
  std::shared_ptr<Signal> kick = std::make_shared<Signal>();
  TimePoint up{};
};
using LinkInfoPtr = std::shared_ptr<linkInfo>;

// One record per peer; guarded by the engine lock.
struct peerState {
  std::map<std::string, int64_t> synced;  // folder ID -> generation last pulled
  int fails = 0;
  TimePoint failUntil{};
  TimerHandle retry;
  std::optional<PeerState> state;
  TimePoint lastLink{};
  std::string lastQUIC;
  TimePoint linkEnded{};
};

// A copy of what the engine keeps about a peer, for tests and tools.
struct PeerView {
  std::map<std::string, int64_t> synced;  // folder ID -> generation last pulled
  int fails = 0;                          // pulls failed in a row
  std::optional<PeerState> state;         // what the peer last announced
};

// One of the engine's own files that could not be read at start and was kept
// aside (the engine went on with a fresh one).
struct DamagedFile {
  std::string Kind;    // "peers" (the device cache) or "index" (a folder's index)
  std::string Folder;  // the folder's label, for an index
  std::string Copy;    // where the damaged file is kept
};

class Engine : public std::enable_shared_from_this<Engine>,
               public LanMediator,
               public PullHost,
               public ServeHost {
public:
  // Applies the defaults, loads the device cache; starts nothing.
  static std::shared_ptr<Engine> NewEngine(EngineOptions opt);
  ~Engine();

  [[nodiscard]] qm::Status Start();
  void Stop();
  bool isStopped();

  std::string ID() const override;
  const EngineOptions& options() const { return opt_; }
  const std::string& dataDir() const { return opt_.DataDir; }
  const Identity& identity() const override { return *id_; }
  TrustFunc trustFunc() override;
  // LAN layer's view of the engine.
  std::string accountTag() override;
  bool knowsDevice(const std::string& id) override;
  bool hasDirectLink(const std::string& id) override;
  // The LAN layer, when it runs: its TCP port and the addresses it saw.
  lanNet* lan() { return lan_.get(); }

  // Runs the change callback on a new task; never blocks. Calls made before
  // a queued task begins are merged into it.
  void update();

  bool trust(const std::string& deviceID, const std::string& pub);
  void SetDevices(const std::vector<Device>& list);
  std::vector<Device> Devices();
  std::string deviceName(const std::string& deviceID) override;

  [[nodiscard]] qm::Status AddFolder(const std::string& id, const std::string& label, const std::string& path,
                   const std::string& rel, bool onRequest);
  void RemoveFolder(const std::string& id);
  bool HasFolder(const std::string& id);
  std::string pathConflict(const std::string& path);
  void markRemoved();

  void setHub(std::shared_ptr<Hub> hub);
  std::shared_ptr<Hub> getHub();
  // A signal from another device through the mesh service: passed to the
  // signal handler only when the sender is on the device list.
  void onSignal(const std::string& from, const std::string& data);
  // Where signals go (hole punching sets it while it runs); unset drops them.
  using SignalHandler = std::function<void(const std::string& from, const std::string& data)>;
  void setSignalHandler(SignalHandler h);

  // Link table and control channel.
  void addLink(LinkPtr l) override;
  LinkInfoPtr link(const std::string& deviceID);
  void kickAll();
  PeerState myState();
  [[nodiscard]] static qm::Status pingLink(Link& l, Duration timeout);
  void onPeerState(const std::string& peer, PeerState st);

  // What the pull and the server ask of the engine.
  const EngineTimings& syncTimings() override { return timings; }
  void setStatus(const std::string& folderID, const std::string& text) override;
  void pulled(const std::string& folderID) override;
  bool stopping() override { return stopCh_.fired(); }
  std::shared_ptr<FolderState> servedFolder(const std::string& peer, const std::string& folderID) override;

  // Pull scheduling.
  void evalAll();
  void evalPeer(const std::string& peer);
  void enqueue(const std::string& peer, const std::string& folder, int64_t gen);
  void syncWith(const std::string& peer, const std::string& folder, int64_t gen);

  // Device cache and status.
  void scheduleSave();
  void saveCacheNow();
  std::string Status(const std::string& folderID);
  // The running folders by label in lower case (status.cc).
  std::vector<std::shared_ptr<FolderState>> Folders();
  // Folders other devices on the list offer and this one does not sync, one
  // per ID (from a linked peer when one offers it), by label in lower case.
  std::vector<NetFolder> NetworkFolders();
  // Every device of Devices(), in that order, with its connection state.
  std::vector<PeerStatus> PeerStatuses();
  // Folder ID -> names of the peers whose last state lists it, sorted.
  std::map<std::string, std::vector<std::string>> announcedFolders();
  // While the layers run (after Start, before Stop): the UDP layer's facts
  // and the LAN listener's TCP port; none and 0 otherwise.
  std::optional<UDPFacts> udpFacts();
  int tcpPort();
  // The UDP layer while the layers run; none otherwise.
  std::shared_ptr<Layer> udpLayer();
  // The remote address of the last QUIC link to a peer when a link to it
  // ended less than `within` ago; empty otherwise.
  std::string lastQUICWithin(const std::string& deviceID, Duration within);
  // The device cache and folder indexes found damaged at start.
  std::vector<DamagedFile> damagedFiles();

  // Seams filled by later layers, set before Start.
  std::function<Result<std::shared_ptr<Layer>>(Engine&)> startUDP;
  std::function<std::shared_ptr<ConnectorSeam>(Engine&)> startConnector;
  void setConnector(std::shared_ptr<ConnectorSeam> c);
  void pokeConnector();
  // Handlers for relay stream kinds; until relays exist the stream is closed.
  std::function<void(LinkInfoPtr, std::unique_ptr<session>, const Msg&)> onRelayStream;
  // Called after each evaluation of a peer (tests watch the pull decisions).
  std::function<void(const std::string& peer)> evalHook;

  EngineTimings timings;
  // Tests: adjusts the options of each folder the engine starts.
  std::function<void(FolderOptions&)> folderOptions;
  // For tests: where LAN beacons go instead of the broadcast addresses.
  std::function<std::vector<std::string>()> beaconTargets;
  // Received control streams ended by an error or the idle limit.
  std::atomic<int> controlStreamsDropped{0};

  // Narrow, locked views of the engine's state.
  std::shared_ptr<FolderState> folder(const std::string& id);
  size_t folderCount();
  // The links in the table, by peer.
  std::map<std::string, LinkPtr> links();
  std::optional<PeerView> peerView(const std::string& deviceID);
  // Reads or changes the configuration (shared with the App) under the
  // engine lock; fn must not call back into the engine.
  template <typename Fn>
  auto withConfig(Fn&& fn) {
    std::lock_guard lk(mu_);
    return fn(*cfg_);
  }
  bool isRemoved();
  // Tests only: forgets the link to deviceID without closing it, as if the
  // table had lost it while the peer still holds its end.
  void forgetLinkForTest(const std::string& deviceID);

private:
  explicit Engine(EngineOptions opt);
  void startFolder(const Folder& f);
  void loadCache();
  void linkGone(const LinkInfoPtr& li);
  void acceptStreams(LinkInfoPtr li);
  void runControl(LinkInfoPtr li);
  void handleStream(LinkInfoPtr li, ConnPtr stream);
  void kickAllLocked();
  std::string deviceNameLocked(const std::string& deviceID);
  void pruneLoop();

  EngineOptions opt_;
  std::shared_ptr<const Identity> id_;
  std::function<void()> onUpdate_;
  // Set while an update task is queued and has not begun: a burst of
  // updates (one per item of a pull) then costs one task, not one each.
  std::shared_ptr<std::atomic<bool>> updateQueued_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex mu_;
  std::shared_ptr<Config> cfg_;  // shared with the App; contents guarded by mu_
  std::map<std::string, std::shared_ptr<FolderState>> folders_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<peerState>> peers_;      // guarded by mu_
  std::map<std::string, std::string> status_;                    // guarded by mu_
  std::map<std::string, Device> devices_;                        // guarded by mu_
  std::map<std::string, LinkInfoPtr> links_;                     // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  Done stopCh_;
  // Every task of the engine (pulls, link tasks, streams, updates, saves);
  // Stop joins them, so nothing of the engine runs after it returns.
  TaskGroup tasks_;
  std::shared_ptr<Hub> hub_;  // guarded by mu_
  SignalHandler signalHandler_;  // guarded by mu_
  std::unique_ptr<lanNet> lan_;
  std::shared_ptr<Layer> udp_;
  std::shared_ptr<ConnectorSeam> conn_;

  struct job {
    std::string peer, folder;
    int64_t gen = 0;
  };
  std::mutex jobMu_;
  std::map<std::string, job> pending_;  // guarded by jobMu_; key "peer|folder"
  std::map<std::string, bool> running_;  // guarded by jobMu_

  std::mutex saveMu_;
  TimerHandle saveTimer_;  // guarded by saveMu_
  std::string cacheCopy_;  // where a damaged peers.json was kept; set by loadCache
};

}  // namespace qm
