// Timing helpers, and a running App holding a large account, for the benchmarks that time what
// the window and the terminal ask of it: devices that each announce the
// synced folders (and, when asked, one more of their own), and synced
// folders filled with live index entries that have no files on disk.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/app/app.h"

namespace qm::bench {

struct Stats {
  double median = 0, p99 = 0;
};

inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Milliseconds f takes.
template <class F>
double timeMs(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] inline void die(const char* bench, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", bench, what.c_str());
  std::exit(1);
}

struct LargeCore {
  std::unique_ptr<App> app;
  std::vector<std::shared_ptr<FolderState>> folders;
  std::vector<Device> devices;
};

// root: a scratch directory; the App's data lives in root/data.
inline LargeCore startLargeCore(const char* bench, const std::string& root, int devices, int folders, int entries,
                                bool offerOwnFolder) {
  AppOptions o;
  o.Service = "http://127.0.0.1:9";
  o.Engine.LANPort = -1;
  o.Engine.UDPPort = -1;
  o.Engine.NoLANBeacons = true;
  auto opened = OpenApp(root + "/data", o);
  if (!opened) die(bench, opened.error().message());
  LargeCore c{std::move(*opened), {}, {}};
  App& app = *c.app;
  Engine& eng = app.engine();
  // No periodic scan during the run: the index entries have no files on disk.
  eng.folderOptions = [](FolderOptions& fo) { fo.tick = std::chrono::hours(24); };
  if (auto s = app.Start(); !s) die(bench, s.error().message());
  for (int f = 0; f < folders; f++) {
    std::string id = "folder" + std::to_string(f);
    if (auto s = eng.AddFolder(id, "Folder " + std::to_string(f), root + "/f" + std::to_string(f), "", false); !s)
      die(bench, s.error().message());
    auto fs = eng.folder(id);
    fs->waitScanned();
    {
      auto lk = fs->lock();
      for (int i = 0; i < entries; i++) {
        Entry e;
        e.Size = 1000 + i % 5000;
        e.MTime = 1'700'000'000'000'000'000 + i;
        e.Origin = app.identity().ID;
        fs->putLocked("dir" + std::to_string(i / 1000) + "/file-" + std::to_string(i), e);
      }
      fs->bumpLocked();
    }
    c.folders.push_back(fs);
  }
  for (int d = 0; d < devices; d++) {
    auto id = LoadIdentity(root + "/keys/" + std::to_string(d));
    if (!id) die(bench, id.error().message());
    c.devices.push_back(Device{id->ID, "device " + std::to_string(d), PubString(id->Pub)});
  }
  eng.SetDevices(c.devices);
  for (auto& d : c.devices) {
    PeerState st;
    st.Name = d.Name;
    for (int f = 0; f < folders; f++) st.Folders.push_back({"folder" + std::to_string(f), "Folder", "", 1, 1 << 20});
    if (offerOwnFolder) st.Folders.push_back({"offer-" + d.ID, "Offered by " + d.Name, "", 1, 1 << 20});
    eng.onPeerState(d.ID, st);
  }
  return c;
}

}  // namespace qm::bench
