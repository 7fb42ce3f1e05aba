/*
 * Turns a device's masked WebSocket frames into server frames for its partner, in the buffer they
 * arrived in. feed() walks a chunk, alternating between a header, which header() checks and
 * records in the members, and payload, which it unmasks and hands to append() as views for the
 * Result. Headers, frames and messages may each be split between calls, so the members carry the
 * position from one feed() to the next. The views point into the chunk and into the object, so
 * they must be written out before the next feed().
 */
#include "service/roomwire.h"

#include <algorithm>
#include <cstring>

namespace qm::svc {
namespace {

// Header bytes a frame needs, from its second byte.
size_t headerLength(uint8_t b1) {
  size_t len7 = b1 & 0x7f;
  // For example, 0xFE is masked with length code 126: 2 + 2 + 4 = 8 bytes.
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}

}  // namespace

std::string wsServerFrame(uint8_t opcode, const char* data, size_t n) {
  char h[http::kWsMaxHeader];
  size_t hl = http::wsHeader(h, true, opcode, n);
  std::string f(h, hl);
  f.append(data, n);
  return f;
}

std::string wsCloseFrame(uint16_t code) {
  // Network byte order: 1000 (0x03E8) goes out as 03 E8.
  const char c[2] = {static_cast<char>(code >> 8), static_cast<char>(code)};
  return wsServerFrame(kWsClose, c, 2);
}

void ClientFrames::append(Result& r, const char* p, size_t n) {
  if (n == 0) return;
  if (!r.forward.empty()) {
    auto& last = r.forward.back();
    // A header and the payload right behind it merge into one view, so a frame costs one buffer.
    if (static_cast<const char*>(last.data()) + last.size() == p) {
      last = boost::asio::const_buffer(last.data(), last.size() + n);
      return;
    }
  }
  r.forward.emplace_back(p, n);
}

bool ClientFrames::header(const uint8_t* h, size_t hlen, Result& r) {
  auto fail = [&r](uint16_t code) {
    r.error = code;
    return false;
  };
  uint8_t b0 = h[0], b1 = h[1];
  if (b0 & 0x70) return fail(1002);  // no extension was agreed
  if (!(b1 & 0x80)) return fail(1002);  // a client masks every frame
  bool fin = b0 & 0x80;
  uint8_t op = b0 & 0x0f;
  uint64_t len = b1 & 0x7f;
  if (len == 126) {
    len = uint64_t(h[2]) << 8 | h[3];
    // Only the shortest length form passes, so the rewritten header is exactly four bytes shorter
    // than the client's.
    if (len < 126) return fail(1002);
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | h[2 + i];
    if ((len >> 63) || len <= 0xffff) return fail(1002);
  }
  // The key is copied before feed() rewrites the header over these bytes.
  std::memcpy(key_, h + hlen - 4, 4);
  phase_ = 0;
  if (op >= 8) {
    // Control frames may come between a message's fragments, so this branch leaves the message
    // state alone.
    if (op > kWsPong || !fin || len > 125) return fail(1002);
    control_ = true;
    forwarding_ = false;
    ctl_.clear();
  } else {
    if (op == kWsCont) {
      if (!inMessage_) return fail(1002);
    } else if (op == kWsText || op == kWsBinary) {
      if (inMessage_) return fail(1002);
      inMessage_ = true;
      textMessage_ = op == kWsText;
      messageBytes_ = 0;
    } else {
      return fail(1002);
    }
    // Subtracting cannot wrap, as messageBytes_ stays within max_; adding a huge len could.
    if (len > max_ - messageBytes_) return fail(1009);
    messageBytes_ += len;
    control_ = false;
    forwarding_ = !textMessage_;
  }
  fin_ = fin;
  opcode_ = op;
  left_ = len;
  inFrame_ = true;
  return true;
}

void ClientFrames::feed(char* p, size_t n, Result& r) {
  size_t i = 0;
  // The second condition finishes an empty frame whose header ended the chunk.
  while (i < n || (inFrame_ && left_ == 0)) {
    if (!inFrame_) {
      const uint8_t* h = nullptr;
      size_t hlen = 0;
      char* outAt = nullptr;
      if (carried_ == 0 && n - i >= 2 && n - i >= headerLength(static_cast<uint8_t>(p[i + 1]))) {
        h = reinterpret_cast<const uint8_t*>(p + i);
        hlen = headerLength(h[1]);
        // The unmasked header is four bytes shorter: it goes just before
        // the payload, so header and payload leave in one piece.
        outAt = p + i + 4;
        i += hlen;
      } else {
        while (i < n && (carried_ < 2 || carried_ < headerLength(carry_[1]))) carry_[carried_++] = p[i++];
        if (carried_ < 2 || carried_ < headerLength(carry_[1])) return;  // the rest comes later
        h = carry_;
        hlen = carried_;
        carried_ = 0;
        outAt = outHeader_;
      }
      if (!header(h, hlen, r)) return;
      if (forwarding_) {
        size_t ol = http::wsHeader(outAt, fin_, opcode_, left_);
        append(r, outAt, ol);
      }
      continue;
    }
    size_t m = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
    http::wsMask(p + i, p + i, m, key_, phase_);
    // If a chunk ends five bytes into a payload, the next starts at key byte 1.
    phase_ = (phase_ + m) & 3;
    if (control_)
      ctl_.append(p + i, m);
    else if (forwarding_)
      append(r, p + i, m);
    left_ -= m;
    i += m;
    if (left_ > 0) continue;
    inFrame_ = false;
    if (!control_) {
      if (fin_) inMessage_ = false;
      continue;
    }
    if (opcode_ == kWsPing) {
      r.pings.push_back(ctl_);
    } else if (opcode_ == kWsClose) {
      if (ctl_.size() == 1) {
        r.error = 1002;
        return;
      }
      r.closed = true;
      if (ctl_.size() >= 2) r.closeCode = static_cast<uint16_t>(uint8_t(ctl_[0]) << 8 | uint8_t(ctl_[1]));
      return;
    }
  }
}

}  // namespace qm::svc
