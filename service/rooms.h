// Relay rooms: two devices of one account meet in a room and the service
// passes binary messages between them unchanged (as the sender framed them;
// text from a device is not passed on).
//
// A room is made by the "relay" request with one admission token per side;
// a token admits once, so a third joiner is refused. When both sides are in,
// each gets the text "ready". A room that is not paired within kPairWindowMs
// is dropped; when one side leaves, the other is closed; a side silent for
// kRoomIdleMs (it was pinged half way) ends the room. Both sides run on one
// strand. Thread safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "service/net.h"

namespace qm::svc {

inline constexpr size_t kRoomMessageBytes = 2 << 20;
inline constexpr int64_t kPairWindowMs = 60'000;
inline constexpr int64_t kRoomIdleMs = 90'000;
// Rooms one account may hold at once: enough for every pair of its devices
// to be trying, not enough to fill the service's memory.
inline constexpr int kRoomsPerAccount = 64;

// One side's connection after the upgrade: raw bytes, plain or TLS. The
// room parses the frames itself. Used from the room's strand only.
class RoomPipe {
public:
  virtual ~RoomPipe() = default;
  // Some bytes into b; 0 with ec set at the end or on failure.
  virtual Task<size_t> readSome(asio::mutable_buffer b, boost::system::error_code& ec) = 0;
  // All of bufs, in order.
  virtual Task<void> writeAll(std::vector<asio::const_buffer>& bufs, boost::system::error_code& ec) = 0;
  // Shuts the socket at once, failing pending reads and writes.
  virtual void close() = 0;
};

struct RoomSide;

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
  // The strand every side of the room runs on: the first side's own, ex;
  // nothing when the room is gone.
  std::optional<asio::any_io_executor> strandOf(const std::string& id, const asio::any_io_executor& ex);
  // Puts the side in; the other side when both are in now. False when the
  // room is gone. On the room's strand.
  bool enter(const std::string& id, int side, const std::shared_ptr<RoomSide>& s, std::shared_ptr<RoomSide>& other);
  // The connection of side ended: the room goes and the other side closes.
  void leave(const std::string& id, int side);
  void sweep(int64_t now);
  size_t count();

private:
  struct Room {
    std::string account;
    std::string tokenHash[2];
    bool taken[2] = {false, false};
    std::shared_ptr<RoomSide> side[2];
    std::optional<asio::any_io_executor> strand;
    int64_t created = 0;
  };
  void eraseLocked(std::map<std::string, Room>::iterator it);

  std::mutex mu_;
  std::map<std::string, Room> rooms_;     // guarded by mu_
  std::map<std::string, int> perAccount_;  // guarded by mu_
};

// Runs one admitted room connection until the room ends.
Task<void> runRelay(Rooms& rooms, std::string id, int side, std::unique_ptr<RoomPipe> pipe);

}  // namespace qm::svc
