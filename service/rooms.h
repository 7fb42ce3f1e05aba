// Relay rooms: two devices of one account meet in a room and the service
// copies binary messages between them unchanged.
//
// A room is made by the "relay" request with one admission token per side;
// a token admits once, so a third joiner is refused. When both sides are in,
// each gets the text "ready". A room that is not paired within kPairWindowMs
// is dropped; when one side leaves, the other is closed. Thread safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/net.h"

namespace qm::svc {

inline constexpr size_t kRoomMessageBytes = 2 << 20;
inline constexpr int64_t kPairWindowMs = 60'000;
// Rooms one account may hold at once: enough for every pair of its devices
// to be trying, not enough to fill the service's memory.
inline constexpr int kRoomsPerAccount = 64;

struct RelaySide {
  explicit RelaySide(const asio::any_io_executor& ex) : out(ex, 2 * kRoomMessageBytes + 16) {}
  Outbox out;
  std::mutex mu;
  std::shared_ptr<RelaySide> partner;  // guarded by mu; set when paired
  // Written messages' strings, handed back by the partner's writer so the
  // reader reuses their capacity. Guarded by mu.
  std::vector<std::string> spare;
};

class Rooms {
public:
  struct Made {
    std::string id, fromToken, toToken;
  };
  // The room's ID begins with "<instance>." when instance is not empty, so
  // another instance knows where to send its joiners. Nothing when the
  // account holds kRoomsPerAccount rooms already.
  std::optional<Made> create(const std::string& instance, const std::string& account);

  // Reserves the side that token admits: 0 or 1, -1 for an unknown room or
  // token, -2 when that side is taken already.
  int admit(const std::string& id, const std::string& token);
  // Puts the accepted connection on its side; pairs the room when both are in.
  void enter(const std::string& id, int side, const std::shared_ptr<RelaySide>& s);
  // The connection of side ended: the room goes and the other side closes.
  void leave(const std::string& id, int side);
  void sweep(int64_t now);
  size_t count();

private:
  struct Room {
    std::string account;
    std::string tokenHash[2];
    bool taken[2] = {false, false};
    std::shared_ptr<RelaySide> side[2];
    int64_t created = 0;
  };
  void eraseLocked(std::map<std::string, Room>::iterator it);

  std::mutex mu_;
  std::map<std::string, Room> rooms_;     // guarded by mu_
  std::map<std::string, int> perAccount_;  // guarded by mu_
};

// Runs one admitted room connection until either side ends.
Task<void> runRelay(Rooms& rooms, std::string id, int side, std::shared_ptr<WsIo> ws);

}  // namespace qm::svc
