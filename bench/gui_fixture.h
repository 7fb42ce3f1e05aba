// The signed-in picture of a large account the window's benchmarks show:
// 50 computers, 3 folders of 100,000 files shared with all of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/app/snapshot.h"
#include "platform/base/json.h"

namespace qm::bench {

// Builds a fixed account picture as JSON and turns it into a Snapshot through Snapshot::fromJson,
// so a benchmark can fill the window without a core behind it. It reads no clock, file or random
// source, so repeated calls describe the same account. Device 0 plays this computer and matches
// the top-level device_id.
inline qm::Snapshot largeAccount() {
  qm::Json j = {{"signed_in", true},
                {"account", {{"id", "acc-1"}, {"provider", "google"}, {"display", "ana@example.org"}}},
                {"device_id", "dev00"},
                {"device_name", "computer-00"},
                {"service", {{"connected", true}}},
                {"recovered", 12},
                {"updates", "auto"}};
  qm::Json devices = qm::Json::array(), names = qm::Json::array();
  for (int i = 0; i < 50; i++) {
    char id[16], name[32];
    snprintf(id, sizeof id, "dev%02d", i);
    snprintf(name, sizeof name, "computer-%02d", i);
    // Past device 0, multiples of 3 are offline (3 to 48, 16 devices) and the other 33 are direct.
    devices.push_back({{"id", id},
                       {"name", name},
                       {"state", i == 0 ? "this" : (i % 3 ? "direct" : "offline")},
                       {"text", i == 0 ? "This computer" : (i % 3 ? "Connected on this network" : "Offline")},
                       {"platform", i % 2 ? "linux-desktop" : "windows-laptop"}});
    // Device 0 is left out, so on_devices names the other 49.
    if (i) names.push_back(name);
  }
  j["devices"] = devices;
  qm::Json folders = qm::Json::array();
  // Bytes are multiplied as int64_t: 100000 * 40000 is 4,000,000,000, beyond a 32-bit int.
  for (const char* f : {"Documents", "Photos", "Projects"})
    folders.push_back({{"id", std::string("f-") + f},
                       {"label", f},
                       {"path", std::string("/home/ana/") + f},
                       {"status", "Up to date"},
                       {"files", 100000},
                       {"bytes", int64_t(100000) * 40000},
                       {"on_devices", names},
                       {"here_files", 100000},
                       {"here_bytes", int64_t(100000) * 40000}});
  j["folders"] = folders;
  return qm::Snapshot::fromJson(j);
}

}  // namespace qm::bench
