// The pull: fetching one folder's index from a peer over a link, deciding
// what to take, and fetching, staging and committing it.
//
// The pull needs little from the engine, so it asks a PullHost for it; the
// engine is one, tests pass their own.
//
// Thread safety: a pull runs on the calling thread plus one committing thread
// of its own, joined before it returns. It takes no engine lock itself; the
// folder's lock is taken only inside FolderState's methods.
#pragma once

#include <string>

#include "core/connect/link.h"
#include "core/sync/timings.h"
#include "platform/base/error.h"

namespace qm {

class FolderState;

// What a pull needs from its owner. Called from the pulling thread (and
// pulled() possibly from the committing one, never under a folder lock).
class PullHost {
public:
  virtual ~PullHost() = default;
  virtual const EngineTimings& syncTimings() = 0;
  // The folder's progress text; "" clears it.
  virtual void setStatus(const std::string& folderID, const std::string& text) = 0;
  // Files were applied: the folder's new state is worth announcing.
  virtual void pulled(const std::string& folderID) = 0;
  // The owner stops: the pull commits what arrived and returns.
  virtual bool stopping() = 0;
};

// A pull error after which the session is useless.
bool isConnError(const Error& e);
// A folder error after which pulling the folder only repeats it.
bool stopsPull(const Error& e);

// Pulls folder f from the peer at the other end of l (named peerName in
// status texts). What arrived completely is committed whatever the outcome;
// the first failure is returned.
[[nodiscard]] Status pullFolder(PullHost& host, FolderState& f, Link& l, const std::string& peerName);

}  // namespace qm
