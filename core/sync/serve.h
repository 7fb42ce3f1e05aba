// Serving a folder's index and files to a peer that pulls, on a stream of
// kind "sync".
//
// The server needs little from the engine, so it asks a ServeHost for it;
// the engine is one, tests pass their own.
//
// Thread safety: each stream is served on its own thread; no lock is held
// while reading the disk or writing to the stream.
#pragma once

#include <memory>
#include <string>

#include "core/sync/proto.h"
#include "core/sync/timings.h"

namespace qm {

class FolderState;

class ServeHost {
public:
  virtual ~ServeHost() = default;
  virtual const EngineTimings& syncTimings() = 0;
  // The folder the peer may pull, or null when it may not (not synced here,
  // or the peer is no longer trusted).
  virtual std::shared_ptr<FolderState> servedFolder(const std::string& peer, const std::string& folderID) = 0;
};

// Answers the requests on s (from s.peer) until "bye", an error or the idle
// limit; the caller closes the stream.
void serveSync(ServeHost& host, session& s);
// Answers one "get" of rel in f; an error means the stream is out of step.
[[nodiscard]] Status sendFile(ServeHost& host, session& s, FolderState& f, const std::string& rel);

}  // namespace qm
