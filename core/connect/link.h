// Links and paths.
//
// A Link is one authenticated connection to one peer device carrying any
// number of independent streams. The engine sees only this interface: it
// opens and accepts streams and watches Done(). A Path records how the link
// reaches the peer; its rank, then the link ID, decide which of two links to
// one peer survives, and both ends compute the same answer.
//
// muxLink is TLS 1.3 over any byte stream with the yamux multiplexer inside;
// secureMux makes one. (QUIC links come with the UDP transport.)
//
// Thread safety: every Link operation may be called from any thread; streams
// may be opened, accepted, read and written concurrently. Path is a value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/identity.h"
#include "platform/base/context.h"
#include "platform/base/json.h"
#include "platform/base/sync.h"
#include "platform/io/addr.h"
#include "platform/io/conn.h"
#include "platform/mux/session.h"
#include "platform/tls/tls.h"

namespace qm {

// How a link reaches its peer. JSON keys "kind", "via", "addr", "net"; the
// last three are left out when empty.
struct Path {
  std::string Kind;  // "lan", "direct" or "relay"
  std::string Via;   // relays: the relaying device's ID, or "service"
  std::string Addr;  // direct: the peer's host:port ("[v6]:port")
  std::string Net;   // "tcp", "quic" or "relay"

  // 3 for lan and direct, 2 for a relay via a device, 1 via the service, else 0.
  int rank() const;
  bool viaService() const;
  // "relay via <Via>", or Kind, Net and Addr joined by single blanks.
  std::string String() const;

  bool operator==(const Path&) const = default;
};

void to_json(Json& j, const Path& p);
void from_json(const Json& j, Path& p);
void to_json(OJson& j, const Path& p);
void from_json(const OJson& j, Path& p);

class Link {
public:
  virtual ~Link() = default;

  // Waits for the next stream the peer opens.
  virtual Result<ConnPtr> Accept(const Context& ctx) = 0;
  // Ends the link and all its streams.
  virtual Status Close() = 0;
  // Fires, and stays fired, when the link has ended for any reason.
  virtual std::shared_ptr<qm::Done> Done() const = 0;
  // The same text at both ends.
  virtual std::string ID() const = 0;
  // The device ID of the side that opened the link.
  virtual std::string Initiator() const = 0;
  virtual Result<ConnPtr> Open(const Context& ctx) = 0;
  virtual qm::Path Path() const = 0;
  // The peer's device ID.
  virtual std::string Peer() const = 0;
};

using LinkPtr = std::shared_ptr<Link>;

// Whether link a (path pa, ID ida) is preferred to link b: higher rank, then
// the lower ID in byte order.
bool better(const Path& pa, const std::string& ida, const Path& pb, const std::string& idb);
bool better(const Link& a, const Link& b);

// An IP as raw bytes: 4 for IPv4, 16 for IPv6.
using IP = std::vector<uint8_t>;

// Parses IPv4 or IPv6 text (an IPv6 zone is ignored); none if malformed.
std::optional<IP> parseIP(std::string_view text);
// The IP of a socket address; or of address text "host:port" whose host is an IP.
std::optional<IP> addrIP(const SockAddr& addr);
std::optional<IP> addrIP(const std::string& address);
// Loopback, private or link-local unicast, but never the shared address
// space 100.64.0.0/10 (carrier-grade NAT), in IPv4 or IPv4-mapped form.
bool isLAN(const std::optional<IP>& ip);
// The same for IP text; anything that is not an IP gives false.
bool isLAN(const std::string& ip);

// The Path of a direct link over net ("tcp" or "quic") to remote ("host:port").
Path pathFor(const std::string& net, const std::string& remote);

inline constexpr Duration kLinkHandshakeTimeout = 15s;
inline constexpr std::string_view kLinkIDLabel = "EXPORTER-qmp-link";

// The multiplexer settings of every muxLink.
mux::Config yamuxConfig();

// 16 lower-case hex digits exported from the finished handshake; empty if the
// export fails.
std::string linkID(const tls::TlsConn& tc);

class muxLink : public Link {
public:
  muxLink(std::string id, mux::SessionPtr sess, tls::TlsConn* tc, std::string peer, qm::Path path,
          std::string initiator)
      : id(std::move(id)), sess(std::move(sess)), tc(tc), peer(std::move(peer)), path(std::move(path)),
        initiator(std::move(initiator)) {}

  // Waits only while the peer leaves too many opened streams unanswered, up
  // to the multiplexer's open timeout; ctx being done ends the wait with its
  // error, and a stream that opens after that is reset.
  Result<ConnPtr> Open(const Context& ctx) override;
  // Ends with ctx's error when ctx is done first; Close() ends it too.
  Result<ConnPtr> Accept(const Context& ctx) override;
  // Also ends the opens given up on and waits for them.
  Status Close() override;
  // Ends the session too if an open given up on still waits.
  ~muxLink() override;
  std::shared_ptr<qm::Done> Done() const override { return sess->done(); }
  std::string ID() const override { return id; }
  std::string Initiator() const override { return initiator; }
  qm::Path Path() const override { return path; }
  std::string Peer() const override { return peer; }

  // Constant after construction.
  const std::string id;
  const mux::SessionPtr sess;
  tls::TlsConn* const tc;  // owned by sess
  const std::string peer;
  const qm::Path path;
  const std::string initiator;

private:
  // One Open's wait for the session, on a task of its own so that the
  // caller can leave.
  struct Opener;
  void reap(bool all);

  std::mutex openMu;
  std::vector<std::shared_ptr<Opener>> abandoned;  // guarded by openMu
};

// Runs the TLS handshake over conn (taking ownership; closed on failure) as
// client when initiator, and starts the multiplexer inside it. expect: the
// device the dialler wants, empty for any trusted device. kind, via, addr and
// net become the Path. The handshake must finish within handshakeTimeout.
// Blocks for the handshake: call it on a thread of its own.
Result<std::shared_ptr<muxLink>> secureMux(const Identity& id, const TrustFunc& trust, ConnPtr conn,
                                           bool initiator, const std::string& expect,
                                           const std::string& kind, const std::string& via,
                                           const std::string& addr, const std::string& net,
                                           Duration handshakeTimeout = kLinkHandshakeTimeout);

}  // namespace qm
