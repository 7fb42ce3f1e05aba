// The bytes of a relay room after the WebSocket upgrade. The service does not
// rebuild messages: it reads a device's masked frames as they come, unmasks
// them in place and passes them on as server frames, so a room costs one read
// and one write per chunk however the messages are cut.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/wsframe.h"

namespace qm::svc {

using http::kWsBinary;
using http::kWsClose;
using http::kWsCont;
using http::kWsPing;
using http::kWsPong;
using http::kWsText;

// A server frame (unmasked) with FIN set.
std::string wsServerFrame(uint8_t opcode, const char* data, size_t n);
std::string wsCloseFrame(uint16_t code);

// Reads one client's frames. Binary messages (and their continuations) come
// out as unmasked frames, cut where the client cut them; text messages are
// dropped whole; pings are collected to be answered; a close ends the input.
// Any breach of the framing rules, or a message over the limit, gives the
// close code to end with.
class ClientFrames {
public:
  explicit ClientFrames(size_t messageMax) : max_(messageMax) {}

  struct Result {
    // For the partner, in order. Points into the caller's buffer and into
    // this object: valid until the next feed().
    std::vector<boost::asio::const_buffer> forward;
    std::vector<std::string> pings;  // payloads to echo in pongs
    bool closed = false;             // the client sent its close frame
    uint16_t closeCode = 0;          // its code; 0 when it gave none
    uint16_t error = 0;              // 1002 or 1009: end with this code
    void clear() {
      forward.clear();
      pings.clear();
      closed = false;
      closeCode = 0;
      error = 0;
    }
  };

  // Takes p[0, n), unmasking payload bytes in place and rewriting headers
  // where they lie. Stops at a close or an error; nothing after counts.
  void feed(char* p, size_t n, Result& r);

  // The frames passed on so far end on a frame boundary: a frame of our own
  // (a pong, a close) may go to the partner now.
  bool atBoundary() const { return !(inFrame_ && forwarding_); }

private:
  void append(Result& r, const char* p, size_t n);
  // Parses a complete header at h (hlen bytes); false with r.error set.
  bool header(const uint8_t* h, size_t hlen, Result& r);

  size_t max_;
  // Header bytes carried over from an earlier feed.
  uint8_t carry_[http::kWsMaxHeader] = {};
  size_t carried_ = 0;
  // Where a header from carry_ is rewritten for the partner.
  char outHeader_[10] = {};

  bool inFrame_ = false;     // in a frame's payload
  bool forwarding_ = false;  // that payload goes to the partner
  bool control_ = false;
  bool fin_ = false;
  uint8_t opcode_ = 0;
  uint64_t left_ = 0;
  uint8_t key_[4] = {};
  unsigned phase_ = 0;
  std::string ctl_;  // a control frame's payload

  bool inMessage_ = false;
  bool textMessage_ = false;
  uint64_t messageBytes_ = 0;
};

}  // namespace qm::svc
