// EngineTimings: every time limit and period of the engine, so tests shorten
// them instead of sleeping; the defaults are the product's.
#pragma once

#include "core/sync/proto.h"
#include "platform/base/context.h"

namespace qm {

struct EngineTimings {
  Duration pingTimeout = std::chrono::seconds(3);           // an old link's answer before a worse one replaces it
  Duration streamOpen = std::chrono::seconds(20);           // opening a stream and writing its first message
  Duration controlWrite = std::chrono::seconds(20);         // writing a state on the control stream
  Duration controlResend = std::chrono::seconds(30);        // a state is sent again this often, changed or not
  Duration controlKickGather = std::chrono::milliseconds(150);  // changes within this window go out as one state
  Duration controlReadIdle = std::chrono::seconds(90);      // a received control stream silent this long is dropped
  Duration firstMessage = std::chrono::seconds(20);         // an accepted stream's "open"
  Duration pongWrite = std::chrono::seconds(5);             // the answer to a ping
  Duration cacheSaveDelay = std::chrono::seconds(2);        // device cache writes are gathered this long
  Duration prunePeriod = std::chrono::hours(6);             // recovery bin pruning
  Duration syncIdle = std::chrono::seconds(120);            // a served sync stream with no request this long ends
  Duration fileWrite = std::chrono::seconds(30);            // each chunk of a served file
  Duration backoffUnit = std::chrono::seconds(5);           // a failed pull waits this times 2^fails (up to 2^5)
  Duration retrySlack = std::chrono::milliseconds(50);      // a retry runs this long after its back-off ends
  Duration batchAge = std::chrono::seconds(1);              // staged files are committed at the latest after this
  Duration statusEvery = std::chrono::milliseconds(200);    // the pull's progress text changes at most this often
  SessionTimings session;                                   // every stream the engine opens or accepts
};

}  // namespace qm
