/*
 * Runs QUIC connections and their streams over one UDP socket, on top of ngtcp2 and GnuTLS. A loop
 * thread per transport reads datagrams, routes them by connection ID, runs ngtcp2's timers and
 * writes packets; application threads change state under the transport's one mutex and wake the
 * loop through an eventfd. Outgoing bytes go from write() into blocks, through a connection's
 * ready queue into writeConn(), and are freed when acknowledged. Incoming bytes pass from ngtcp2's
 * callbacks into a waiting reader's buffer or into blocks. A connection ends in die(), which
 * leaves it registered until reap() removes it.
 */
#include "platform/quic/quic.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/spawn.h"

namespace qm::quic {

const Error& errIdleTimeout = Error::fixed("quic: no recent network activity", ErrorKind::Conn);
const Error& errHandshakeTimeout = Error::fixed("quic: handshake did not finish in time", ErrorKind::Timeout);

namespace {

// Our connection IDs all have this length, so short headers can be routed.
constexpr size_t kCidLen = 16;
// When this many datagrams wait for readNonQUIC(), onDatagram() drops further ones without
// counting them.
constexpr size_t kNonQUICQueue = 1024;
// Finished incoming connections that wait for Listener::accept(). One more than this fails in
// handshakeCompletedCb() and is closed.
constexpr size_t kAcceptQueue = 64;
constexpr size_t kBlock = 64 << 10;
// Datagrams taken from the socket per wake-up before timers and sends run.
constexpr int kRecvBatch = 64;
// What one send may carry: the largest IPv4 UDP payload, also the most a
// GSO batch takes.
constexpr size_t kMaxBatch = 65535 - 20 - 8;
// A writer waiting for send buffer room wakes once this much is free, not
// at every ACK; it then copies that much in one go, outside the mutex.
constexpr size_t kWriteLowWater = kStreamSendBuffer / 4;
// The most a writer copies outside the mutex before handing it over.
constexpr size_t kWriteSlice = 16 * kBlock;

// QUIC carries TLS 1.3 and nothing older, and has no use for TLS's middlebox compatibility mode,
// hence the last keyword.
const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The timestamps handed to ngtcp2 here come from this one clock, so they can be compared with the
// expiry times it gives back.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The duration must not be negative: the cast would turn it into a huge timeout.
uint64_t nanos(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The key holds raw bytes, zeros included, and its length counts too.
std::string cidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Copies nothing: the result points into a, which must outlive its use.
ngtcp2_addr toAddr(const SockAddr& a) {
  return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(a.sa())), a.len};
}

void randomBytes(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

using BlockPtr = std::unique_ptr<uint8_t[]>;

// Spare stream buffer blocks of a transport (under its mutex): bulk
// transfer then neither allocates nor faults fresh pages in per block, as
// it did when the allocator handed freed blocks back to the system. The
// spares go once no block has been taken for a while.
class BlockPool {
public:
  // The block's contents are undefined, old data included; Block::len says how much of it counts.
  BlockPtr get() {
    lastGet_ = Clock::now();
    if (spare_.empty()) return BlockPtr(new uint8_t[kBlock]);
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  // Beyond kMaxSpare the block is freed here, when b goes out of scope.
  void put(BlockPtr b) {
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(b));
  }
  // Runs at the end of a loop round, so on a transport with no timers and no traffic the spares
  // stay until something wakes the loop.
  void trimIfIdle(TimePoint now) {
    if (!spare_.empty() && now - lastGet_ > 2s) spare_.clear();
  }

private:
  // A stream's send buffer and a little more.
  static constexpr size_t kMaxSpare = kStreamSendBuffer / kBlock + 16;
  std::vector<BlockPtr> spare_;
  TimePoint lastGet_;
};

// p has room for kBlock bytes, whatever len is.
struct Block {
  BlockPtr p;
  size_t len = 0;
};

}  // namespace

// One stream's state, guarded by the transport's mutex. ConnImpl::streams holds it while ngtcp2
// knows the stream, and the application's QStream holds it beyond that, so buffered data can still
// be read after the stream has closed.
struct StreamImpl {
  StreamImpl(int64_t id, BlockPool& pool) : id(id), pool(pool) {}
  const int64_t id;
  BlockPool& pool;

  // Receiving: what the reader has not taken, from rhead in the first block.
  std::deque<Block> rblocks;
  size_t rhead = 0, rsize = 0;
  // A reader waiting on an empty stream lends its buffer: data goes there
  // straight, saving a copy, until it runs again.
  uint8_t* direct = nullptr;
  // directGot counts the bytes put into the lent buffer since the reader went to sleep; it never
  // exceeds directCap.
  size_t directCap = 0, directGot = 0;
  bool fin = false;
  std::optional<Error> rerr;

  // Sending: bytes [base, written) live in blocks, which never move while
  // ngtcp2 may still point into them; [sent, written) is not handed over
  // yet; [base, acked) may be freed.
  std::deque<Block> blocks;
  // These are stream offsets with base <= acked <= sent <= written. With written 200000, sent
  // 150000 and acked 70000, the first full block of 65536 has been freed, so base is 65536.
  uint64_t base = 0, written = 0, sent = 0, acked = 0;
  bool finWanted = false, finSent = false;
  std::optional<Error> werr;
  // inReady means queued in ConnImpl::ready, blocked means parked in ConnImpl::blocked. A stream
  // is in one of them at most.
  bool inReady = false, blocked = false;
  // In TransportImpl::toWake: which of kWakeReader, kWakeWriter.
  uint8_t wakeBits = 0;
  // A writer copies outside the mutex: others wait until it is done.
  bool writing = false;

  // Set by QStream::close(). Data that still arrives is then dropped, while what was written
  // before is still sent.
  bool localClosed = false;
  bool gone = false;  // ngtcp2 has closed it
  Deadline rdl, wdl;
  std::condition_variable rcv, wcv;

  // A FIN counts as something to send even with no bytes left; a stream with a write error has
  // nothing more to send.
  bool hasToSend() const { return !werr && (sent < written || (finWanted && !finSent)); }

  void append(const uint8_t* p, size_t n) {
    fill(blocks, p, n);
    written += n;
  }
  // Room in the tail block: filling it keeps every block but the last full.
  size_t tailRoom() const { return blocks.empty() ? 0 : kBlock - blocks.back().len; }
  // Counts bytes not yet acknowledged, not just unsent ones, because ngtcp2 may need them again
  // for a retransmission. Writers must not add more than this, or the subtraction would wrap.
  size_t sendRoom() const { return kStreamSendBuffer - static_cast<size_t>(written - acked); }

  // The lent buffer is used only while no older bytes wait in rblocks, which keeps the order. With
  // 900 of 1000 bytes filled, a piece of 300 puts 100 there and 200 into rblocks; later pieces
  // then go to rblocks too.
  void received(const uint8_t* p, size_t n) {
    if (n == 0) return;  // a bare FIN: ngtcp2 passes no data pointer
    if (direct && rsize == 0) {
      size_t k = std::min(n, directCap - directGot);
      std::memcpy(direct + directGot, p, k);
      directGot += k;
      p += k;
      n -= k;
    }
    fill(rblocks, p, n);
    rsize += n;
  }

  // Copies out up to n bytes. A block read to its end leaves the queue even if it was not full, so
  // the front block has unread bytes whenever the queue is not empty.
  size_t take(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n && rsize > 0) {
      auto& b = rblocks.front();
      size_t k = std::min(n - done, b.len - rhead);
      std::memcpy(out + done, b.p.get() + rhead, k);
      done += k;
      rhead += k;
      rsize -= k;
      if (rhead == b.len) {
        pool.put(std::move(b.p));
        rblocks.pop_front();
        rhead = 0;
      }
    }
    return done;
  }

  void clearReceived() {
    for (auto& b : rblocks) pool.put(std::move(b.p));
    rblocks.clear();
    rhead = rsize = 0;
  }

  // Tops up the last block before taking another: 100000 bytes on an empty queue become blocks of
  // 65536 and 34464.
  void fill(std::deque<Block>& q, const uint8_t* p, size_t n) {
    while (n > 0) {
      if (q.empty() || q.back().len == kBlock) q.push_back({pool.get(), 0});
      auto& b = q.back();
      size_t k = std::min(n, kBlock - b.len);
      std::memcpy(b.p.get() + b.len, p, k);
      b.len += k;
      p += k;
      n -= k;
    }
  }

  // Lists the unsent bytes as at most max pieces, without copying them. With base 0, sent 70000
  // and two full blocks, the first block is skipped and the one piece starts 4464 into the second,
  // 61072 bytes long.
  size_t gather(ngtcp2_vec* v, size_t max) const {
    size_t n = 0;
    uint64_t start = base;
    for (const auto& b : blocks) {
      uint64_t end = start + b.len;
      if (n == max) break;
      if (sent < end) {
        uint64_t from = std::max(sent, start);
        v[n].base = b.p.get() + (from - start);
        v[n].len = static_cast<size_t>(end - from);
        n++;
      }
      start = end;
    }
    return n;
  }

  void freeAcked() {
    // A block that is not full stays, even when acknowledged, because a writer may still add to
    // it.
    while (!blocks.empty() && base + blocks.front().len <= acked && blocks.front().len == kBlock) {
      base += blocks.front().len;
      pool.put(std::move(blocks.front().p));
      blocks.pop_front();
    }
    // The tail block, once every byte of it is acknowledged, starts over.
    if (blocks.size() == 1 && base + blocks.front().len <= acked && sent == written) {
      // base moves by the length in use, not by kBlock, so it equals written again and the next
      // block starts at the right offset. After a single write of 1000 bytes it goes from 0 to
      // 1000.
      base += blocks.front().len;
      pool.put(std::move(blocks.front().p));
      blocks.pop_front();
    }
  }
};

using StreamPtr = std::shared_ptr<StreamImpl>;

// Holds its transport through t while the transport holds it through conns; reap() breaks that
// cycle once the connection is dead. It must not move in memory, since GnuTLS, ngtcp2 and the
// transport's cids keep plain pointers to it.
struct ConnImpl {
  ngtcp2_crypto_conn_ref ref{};  // what the GnuTLS session points at
  std::shared_ptr<TransportImpl> t;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  bool client = false;
  SockAddr local, remote;

  tls::VerifyPeerFunc verify;
  // The real reason for a failure inside a callback. ngtcp2 would report just a general error, so
  // readPkt() prefers this one.
  std::optional<Error> verifyErr;
  // Says that verifyCb() ran, not that the peer passed: a refusal fails the handshake by itself.
  bool verified = false;
  bool requireCert = false;
  bool wantALPN = false;

  // The keys registered in TransportImpl::cids, kept so that reap() can remove them without a
  // search.
  std::vector<std::string> cids;
  std::map<int64_t, StreamPtr> streams;
  // Streams the peer opened, until acceptStream() takes them. They stay here even if they close
  // meanwhile, so what they received is not lost.
  std::deque<StreamPtr> incoming;
  std::deque<StreamPtr> ready;
  // Streams with data but no flow-control credit from the peer.
  std::vector<StreamPtr> blocked;

  // countedHandshaking says whether this connection is part of TransportImpl::handshaking.
  // Completion or death, whichever comes first, clears it, so the count goes down once.
  bool handshakeDone = false, confirmed = false, countedHandshaking = false;
  bool dead = false;
  std::optional<Error> err;
  std::shared_ptr<qm::Done> done = std::make_shared<qm::Done>();
  tls::ConnectionState state;
  std::condition_variable cv;  // handshake, stream credit, incoming streams

  // ngtcp2 goes first, since it holds the TLS session. The streams' blocks, which it may point
  // into, are members and so are destroyed after this body.
  ~ConnImpl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

struct TransportImpl : std::enable_shared_from_this<TransportImpl> {
  explicit TransportImpl(UdpSocket& s) : sock(s) {}
  ~TransportImpl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Not owned: the socket must outlive the transport and its loop thread.
  UdpSocket& sock;
  int wakeFd = -1;
  BlockPool pool;  // guarded by mu
  std::thread loop;
  uint8_t resetSecret[32];

  mutable std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  // Several IDs may lead to one connection. The plain pointers hold because reap() removes a
  // connection's IDs before it drops it from conns.
  std::unordered_map<std::string, ConnImpl*> cids;
  std::set<std::shared_ptr<ConnImpl>> conns;
  // Incoming connections between their first packet and the end of their handshake, at most
  // kMaxHandshaking.
  size_t handshaking = 0;
  bool listening = false;
  tls::Config srvTls;
  Config srvCfg;
  std::deque<std::shared_ptr<ConnImpl>> acceptQ;
  std::condition_variable acceptCv;
  std::deque<std::pair<std::string, SockAddr>> nonQUIC;
  std::condition_variable nqCv;
  Stats stats;
  bool willWrite = false;  // the loop has woken and not yet written
  std::vector<StreamPtr> toWake;
  bool wakeUrgent = false;

  // Writes before the loop's next read add up in the eventfd and cause one wake-up. If the counter
  // were full the write would fail, but the descriptor would be readable anyway.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd, &one, sizeof one);
  }
  // Under mu: what changed is picked up without a wake-up if the loop has
  // yet to write this round.
  void wakeLocked() {
    if (!willWrite) wake();
  }
  // Under mu, from the loop: the stream's reader and writer are woken once
  // the loop lets go of mu, so they do not wake only to wait for it.
  // urgent: before the loop reads the rest of what waits on the socket.
  void wakeLater(const StreamPtr& s, uint8_t bits, bool urgent) {
    // A stream is in toWake exactly while its wakeBits are not zero, so several datagrams for it
    // add one entry.
    if (!s->wakeBits) toWake.push_back(s);
    s->wakeBits |= bits;
    wakeUrgent |= urgent;
  }
  // Moves the pending wakes out and clears their bits, so that a stream can be queued again while
  // the caller notifies without the mutex. The copied pointers keep the streams alive until then.
  void takeWakes(std::vector<std::pair<StreamPtr, uint8_t>>& out) {
    for (auto& s : toWake) out.emplace_back(s, std::exchange(s->wakeBits, 0));
    toWake.clear();
    wakeUrgent = false;
  }

  void run();
  void onDatagram(const uint8_t* p, size_t n, const SockAddr& from);
  void readPkt(ConnImpl& c, const uint8_t* p, size_t n, const SockAddr& from);
  void writeConn(ConnImpl& c);
  void sendClose(ConnImpl& c, const ngtcp2_ccerr& ccerr);
  void closeConn(ConnImpl& c, uint64_t code, std::string_view reason, const Error& why);
  void die(ConnImpl& c, const Error& why);
  void reap();
  // Until the next timer; none when nothing is due.
  std::optional<uint64_t> timeoutNs();
  void markReady(ConnImpl& c, const StreamPtr& s);
  std::shared_ptr<ConnImpl> newConn(bool client, const SockAddr& remote, const tls::Config& tcfg, const Config& cfg,
                                    const ngtcp2_pkt_hd* hd, Error* why);
  Status setupTLS(ConnImpl& c, const tls::Config& tcfg);
  void registerCid(ConnImpl& c, const uint8_t* p, size_t n) {
    auto k = cidKey(p, n);
    cids[k] = &c;
    c.cids.push_back(std::move(k));
  }
};

// ---- callbacks ------------------------------------------------------------

namespace {

constexpr uint8_t kWakeReader = 1, kWakeWriter = 2;

ConnImpl& of(void* ud) { return *static_cast<ConnImpl*>(ud); }

// Called by GnuTLS during the handshake to judge the peer's certificates. It runs with the
// transport's mutex held, so the check must not call back into this transport. With no
// certificates it gets an empty list. Exceptions are caught because they must not pass through the
// C frames of GnuTLS and ngtcp2.
int verifyCb(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  ConnImpl& c = *static_cast<ConnImpl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  std::vector<std::string> der;
  for (unsigned i = 0; i < n; i++) der.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  c.verified = true;
  try {
    auto st = c.verify(der);
    if (st) return 0;
    c.verifyErr = st.error();
  } catch (const std::exception& e) {
    c.verifyErr = Error(fmt::format("tls: peer check failed: {}", e.what()));
  }
  return GNUTLS_E_CERTIFICATE_ERROR;
}

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

// Uses GnuTLS's lighter nonce level; connection IDs and the reset secret come from randomBytes().
void randCb(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, n); }

// Gives ngtcp2 a further ID for this connection and registers it at once, before the peer can
// learn it and address packets to it. The token is derived from the ID and the transport's secret,
// so it need not be stored.
int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnImpl& c = of(ud);
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.t->resetSecret, sizeof c.t->resetSecret, cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c.t->registerCid(c, cid->data, cid->datalen);
  return 0;
}

int removeCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnImpl& c = of(ud);
  auto k = cidKey(cid->data, cid->datalen);
  auto it = c.t->cids.find(k);
  // The entry goes only if it still belongs to this connection.
  if (it != c.t->cids.end() && it->second == &c) c.t->cids.erase(it);
  std::erase(c.cids, k);
  return 0;
}

// Runs on both sides when TLS is done: checks that the peer was judged and a protocol agreed,
// records the result in state, and queues an incoming connection for accept(). A failure return
// makes ngtcp2's read fail, and readPkt() then closes the connection with verifyErr.
int handshakeCompletedCb(ngtcp2_conn*, void* ud) {
  ConnImpl& c = of(ud);
  // Fail closed if GnuTLS skipped the peer check for any reason.
  if (!c.verified && (c.client || c.requireCert)) {
    c.verifyErr = Error("tls: the peer's certificate was not checked");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c.tls, &proto) == 0)
    c.state.negotiatedProtocol.assign(reinterpret_cast<char*>(proto.data), proto.size);
  if (c.wantALPN && c.state.negotiatedProtocol.empty()) {
    c.verifyErr = Error("tls: no application protocol was agreed");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (const char* suite = gnutls_ciphersuite_get(c.tls)) c.state.cipherSuite = suite;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(c.tls, &n);
  for (unsigned i = 0; i < n; i++)
    c.state.peerCertificates.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  c.handshakeDone = true;
  TransportImpl& t = *c.t;
  if (!c.client) {
    if (c.countedHandshaking) {
      c.countedHandshaking = false;
      t.handshaking--;
    }
    // Counts completed handshakes, including one that is refused just below.
    t.stats.accepted++;
    if (t.listening && t.acceptQ.size() < kAcceptQueue) {
      // The queue needs a shared pointer and the callback has just a reference. newConn() put the
      // connection into conns before its first packet was read, so it is found here.
      for (auto& sp : t.conns)
        if (sp.get() == &c) t.acceptQ.push_back(sp);
      t.acceptCv.notify_all();
    } else {
      // Nobody will take it: closed from the loop once this call returns.
      c.verifyErr = Error("quic: accept queue full");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

// dial() waits for this and not for the completed handshake.
int handshakeConfirmedCb(ngtcp2_conn*, void* ud) {
  ConnImpl& c = of(ud);
  c.confirmed = true;
  c.cv.notify_all();
  return 0;
}

// A stream the peer opened. It is entered in streams before its data is delivered, since the other
// callbacks look it up there by ID and ignore an ID they do not find.
int streamOpenCb(ngtcp2_conn* conn, int64_t id, void* ud) {
  ConnImpl& c = of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamImpl>(id, c.t->pool);
  c.streams[id] = s;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  c.incoming.push_back(s);
  c.cv.notify_all();
  return 0;
}

// Stores the data without giving credit back; that happens in QStream::read(), so a slow reader in
// the end stops the peer.
int recvStreamDataCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                     void* ud, void*) {
  ConnImpl& c = of(ud);
  auto it = c.streams.find(id);
  if (it == c.streams.end() || it->second->localClosed) {
    // Nobody reads it: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    // All streams share the connection's window. Dropping bytes without returning their credit
    // would leave less and less of it for the others.
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  StreamImpl& s = *it->second;
  s.received(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
  // A reader whose lent buffer still has room wakes once the socket is
  // drained, with more to return than one datagram.
  bool partial = s.direct && s.directGot < s.directCap && !s.fin;
  // An urgent wake is delivered before the next receive, another one at the end of the loop round.
  c.t->wakeLater(it->second, kWakeReader, !partial);
  return 0;
}

// Moves the acknowledged offset on, which frees blocks and makes room for writers. A full buffer
// of 4 MiB, for example, would wake its writer once 1 MiB is free.
int ackedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  ConnImpl& c = of(ud);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  StreamImpl& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  s.freeAcked();
  if (s.sendRoom() >= kWriteLowWater || s.acked == s.written) c.t->wakeLater(it->second, kWakeWriter, false);
  return 0;
}

// ngtcp2 is finished with the stream. gone keeps later calls from using its ID; the QStream may
// live on. Reading ends with an error only if no FIN came, and writing only if ours was not sent.
int streamCloseCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  ConnImpl& c = of(ud);
  auto it = c.streams.find(id);
  if (it != c.streams.end()) {
    StreamImpl& s = *it->second;
    s.gone = true;
    if (!s.fin && !s.rerr && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
      s.rerr = Error(fmt::format("quic: stream reset by peer (code {})", code), ErrorKind::Conn);
    if (!s.werr && !s.finSent) s.werr = Error("quic: stream stopped by peer", ErrorKind::Conn);
    s.rcv.notify_all();
    s.wcv.notify_all();
    c.streams.erase(it);
  }
  // A stream the peer opened frees a slot for its next one.
  bool remote = ((id & 1) != 0) == c.client;
  // Bit 0 of a stream ID is 0 for the client's streams and 1 for the server's. On a client, ID 5
  // is the peer's and gives it a new slot, while ID 4 is our own and does not.
  if (remote && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

// Ends the receiving direction only; writing may go on. Bytes that are already buffered are still
// delivered, as read() looks at them before rerr.
int streamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  ConnImpl& c = of(ud);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  StreamImpl& s = *it->second;
  if (!s.rerr) s.rerr = Error(fmt::format("quic: stream reset by peer (code {})", code), ErrorKind::Conn);
  s.rcv.notify_all();
  return 0;
}

// The peer allows more streams: waiting openStream() calls try again.
int extendStreamsCb(ngtcp2_conn*, uint64_t, void* ud) {
  of(ud).cv.notify_all();
  return 0;
}

// New credit for one stream puts it back in the ready queue. Credit for the whole connection is
// noticed in writeConn() instead.
int extendStreamDataCb(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  ConnImpl& c = of(ud);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  auto s = it->second;
  if (s->blocked) {
    s->blocked = false;
    std::erase(c.blocked, s);
    c.t->markReady(c, s);
  }
  return 0;
}

ngtcp2_callbacks callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newCidCb;
  cb.remove_connection_id = removeCidCb;
  cb.handshake_completed = handshakeCompletedCb;
  cb.handshake_confirmed = handshakeConfirmedCb;
  cb.stream_open = streamOpenCb;
  cb.recv_stream_data = recvStreamDataCb;
  cb.acked_stream_data_offset = ackedCb;
  cb.stream_close = streamCloseCb;
  cb.stream_reset = streamResetCb;
  cb.extend_max_local_streams_bidi = extendStreamsCb;
  cb.extend_max_stream_data = extendStreamDataCb;
  return cb;
}

// Builds the error from the peer's close frame. QUIC reports TLS alerts as 0x100 plus the alert,
// so code 0x128 is shown as TLS alert 40.
Error peerCloseError(ngtcp2_conn* conn) {
  const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn);
  std::string reason(reinterpret_cast<const char*>(e->reason), e->reasonlen);
  std::string tail = reason.empty() ? "" : ": " + reason;
  if (e->type == NGTCP2_CCERR_TYPE_APPLICATION)
    return Error(fmt::format("quic: closed by peer (application error {}){}", e->error_code, tail), ErrorKind::Conn);
  if (e->error_code >= NGTCP2_CRYPTO_ERROR && e->error_code < NGTCP2_CRYPTO_ERROR + 256)
    return Error(fmt::format("quic: handshake refused by peer (TLS alert {}){}", e->error_code - NGTCP2_CRYPTO_ERROR,
                             tail),
                 ErrorKind::Conn);
  return Error(fmt::format("quic: closed by peer (transport error {}){}", e->error_code, tail), ErrorKind::Conn);
}

}  // namespace

// ---- the transport's work, all under mu ---------------------------------------

Status TransportImpl::setupTLS(ConnImpl& c, const tls::Config& tcfg) {
  // Runs after the ngtcp2 connection exists, since the session is attached to it at the end.
  // Without a peer check no handshake is started.
  if (!tcfg.credentials || !tcfg.verifyPeer) return fail("tls: configuration needs credentials and a peer check");
  // QUIC has no EndOfEarlyData message, so GnuTLS must not send one. Tickets are off, so sessions
  // are not resumed.
  int rc = gnutls_init(&c.tls, (c.client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA |
                                   GNUTLS_NO_TICKETS);
  if (rc < 0) return fail(tls::gnutlsError("init", rc));
  auto bad = [](int rc) { return fail(tls::gnutlsError("configure", rc)); };
  if ((rc = gnutls_priority_set_direct(c.tls, kPriority, nullptr)) < 0) return bad(rc);
  if ((c.client ? ngtcp2_crypto_gnutls_configure_client_session(c.tls)
                : ngtcp2_crypto_gnutls_configure_server_session(c.tls)) != 0)
    return fail("quic: cannot configure the TLS session");
  // The way back from the TLS session to this connection, used by verifyCb() and by ngtcp2's
  // crypto helpers.
  c.ref.get_conn = getConn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  if ((rc = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, tcfg.credentials->native())) < 0) return bad(rc);
  c.verify = tcfg.verifyPeer;
  c.requireCert = !c.client && tcfg.requireClientCert;
  c.wantALPN = !tcfg.alpn.empty();
  gnutls_session_set_verify_function(c.tls, verifyCb);
  if (!c.client) {
    // Without requireClientCert no certificate is asked for, verifyCb() may not run, and
    // handshakeCompletedCb() accepts that.
    gnutls_certificate_server_set_request(c.tls, tcfg.requireClientCert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
  } else if (!tcfg.serverName.empty()) {
    if ((rc = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, tcfg.serverName.data(), tcfg.serverName.size())) < 0)
      return bad(rc);
  }
  if (!tcfg.alpn.empty()) {
    // Borrows the strings in tcfg.alpn just for the call below. Being mandatory, a list with no
    // protocol in common fails the handshake.
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : tcfg.alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    if ((rc = gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()),
                                        GNUTLS_ALPN_MANDATORY)) < 0)
      return bad(rc);
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return ok();
}

// Creates a connection for dial() or for a client's first packet, with mu held. hd is that
// packet's header and is needed when client is false. On failure it returns null, sets *why and
// leaves nothing registered.
std::shared_ptr<ConnImpl> TransportImpl::newConn(bool client, const SockAddr& remote, const tls::Config& tcfg,
                                                 const Config& cfg, const ngtcp2_pkt_hd* hd, Error* why) {
  auto c = std::make_shared<ConnImpl>();
  c->t = shared_from_this();
  c->client = client;
  c->local = sock.localAddr();
  c->remote = remote;

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  s.handshake_timeout = nanos(cfg.handshakeTimeout);
  // ngtcp2 grows the receive windows by itself up to these two limits; the initial_max values
  // below are where they start.
  s.max_window = cfg.maxConnWindow;
  s.max_stream_window = cfg.maxStreamWindow;
  // BBR: random loss on a long path does not collapse its rate as it does
  // CUBIC's (quic_bench --shaper, 1 % loss at 40 ms: 15.6 against 0.47 MB/s).
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  // Only an acknowledged probe raises the packet size (the socket never
  // fragments), so the big sizes, for jumbo frames and loopback, cost a
  // failed probe elsewhere. Bigger packets mean fewer crypto calls, frames
  // and syscalls per byte. 48: IPv6 and UDP headers.
  static constexpr uint16_t kProbes[] = {1454 - 48, 1390 - 48, 1280 - 48,  1492 - 48,
                                         1500 - 48, 9000 - 48, 65536 - 48};
  s.pmtud_probes = kProbes;
  s.pmtud_probeslen = std::size(kProbes);
  // The largest probe is 65536 - 48 = 65488 bytes, which still fits into writeConn()'s buffer of
  // 65507.
  s.max_tx_udp_payload_size = kProbes[std::size(kProbes) - 1];

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.initialStreamWindow;
  p.initial_max_stream_data_bidi_remote = cfg.initialStreamWindow;
  // The peer may not open one-way streams, so the code deals only with two-way ones.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = cfg.initialConnWindow;
  p.initial_max_streams_bidi = cfg.maxIncomingStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = nanos(cfg.maxIdleTimeout);

  // Our own ID. Short headers do not carry its length, so it must be kCidLen, the length
  // onDatagram() assumes.
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomBytes(scid.data, kCidLen);
  ngtcp2_path path{toAddr(c->local), toAddr(c->remote), nullptr};
  auto cb = callbacks(client);
  int rv;
  if (client) {
    // A client starts by addressing the server with a random ID, until the server names its own.
    ngtcp2_cid dcid;
    dcid.datalen = kCidLen;
    randomBytes(dcid.data, kCidLen);
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get());
  } else {
    // The protocol makes a server repeat the ID the client first used, so that the client can
    // detect a changed handshake.
    p.original_dcid = hd->dcid;
    p.original_dcid_present = 1;
    p.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, resetSecret, sizeof resetSecret, &scid);
    rv = ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &path, hd->version, &cb, &s, &p, nullptr, c.get());
  }
  if (rv != 0) {
    *why = Error(fmt::format("quic: {}", ngtcp2_strerror(rv)));
    return nullptr;
  }
  if (auto st = setupTLS(*c, tcfg); !st) {
    *why = st.error();
    return nullptr;
  }
  if (cfg.keepAlive > Duration::zero()) ngtcp2_conn_set_keep_alive_timeout(c->conn, nanos(cfg.keepAlive));
  // Done after the last step that can fail: a connection given up earlier leaves no pointer behind
  // in cids.
  registerCid(*c, scid.data, scid.datalen);
  // The client keeps addressing its first Initials to the ID it chose.
  if (!client) registerCid(*c, hd->dcid.data, hd->dcid.datalen);
  conns.insert(c);
  return c;
}

// Marks the connection as ended and wakes its waiters; the first reason stays. It sends nothing
// and removes nothing, so it may be called while conns is being walked or the connection is in
// use. done fires with mu held.
void TransportImpl::die(ConnImpl& c, const Error& why) {
  if (c.dead) return;
  c.dead = true;
  c.err = why;
  if (c.countedHandshaking) {
    c.countedHandshaking = false;
    handshaking--;
  }
  for (auto& [_, s] : c.streams) {
    s->rcv.notify_all();
    s->wcv.notify_all();
  }
  c.cv.notify_all();
  c.done->fire();
}

// Sends a single close packet, straight from the calling thread. A failed send is ignored, since
// the connection ends either way.
void TransportImpl::sendClose(ConnImpl& c, const ngtcp2_ccerr& ccerr) {
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, nowTs());
  if (n > 0) (void)sock.sendTo(buf, static_cast<size_t>(n), c.remote);
}

// Ends a connection from our side with an application code. The packet must be written before
// die(), and a dead connection keeps its first error and sends nothing.
void TransportImpl::closeConn(ConnImpl& c, uint64_t code, std::string_view reason, const Error& why) {
  if (c.dead) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  sendClose(c, ccerr);
  die(c, why);
}

// Queues a stream for writeConn() unless it is queued already, lacks credit or has nothing to
// send. May be called after any change; new entries go to the end, so streams take turns.
void TransportImpl::markReady(ConnImpl& c, const StreamPtr& s) {
  if (s->inReady || s->blocked || !s->hasToSend()) return;
  s->inReady = true;
  c.ready.push_back(s);
}

// Feeds one packet to ngtcp2, which runs the callbacks above from inside this call, still under
// mu.
void TransportImpl::readPkt(ConnImpl& c, const uint8_t* p, size_t n, const SockAddr& from) {
  if (c.dead) return;
  ngtcp2_path path{toAddr(c.local), toAddr(from), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, p, n, nowTs());
  if (rv == 0) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  switch (rv) {
    // The peer has closed, so the protocol wants no answer and none is sent.
    case NGTCP2_ERR_DRAINING:
      die(c, peerCloseError(c.conn));
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      die(c, Error("quic: connection dropped", ErrorKind::Conn));
      return;
    case NGTCP2_ERR_CRYPTO:
      // A TLS failure is reported to the peer as its alert.
      ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
      break;
    default:
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  }
  sendClose(c, ccerr);
  die(c, c.verifyErr ? *c.verifyErr : Error(fmt::format("quic: {}", ngtcp2_strerror(rv)), ErrorKind::Conn));
}

void TransportImpl::onDatagram(const uint8_t* p, size_t n, const SockAddr& from) {
  if (n == 0) return;
  // QUIC packets have bit 0x40 set, long headers 0x80 as well. A first byte of 0x01 gives 0 here
  // and goes to readNonQUIC(), 0x43 is a short header and 0xc3 a long one.
  if ((p[0] & 0xc0) == 0) {
    if (nonQUIC.size() >= kNonQUICQueue) return;
    // Bytes beyond kMaxNonQUIC are cut off.
    nonQUIC.emplace_back(std::string(reinterpret_cast<const char*>(p), std::min(n, kMaxNonQUIC)), from);
    stats.nonQUIC++;
    nqCv.notify_one();
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, p, n, kCidLen) != 0) {
    stats.droppedNoConn++;
    return;
  }
  auto it = cids.find(cidKey(vc.dcid, vc.dcidlen));
  if (it != cids.end()) {
    readPkt(*it->second, p, n, from);
    return;
  }
  // Only a long header can start a connection, and only while someone listens.
  if (!listening || !(p[0] & 0x80)) {
    stats.droppedNoConn++;
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, p, n) != 0) {
    stats.droppedNoConn++;
    return;
  }
  // Checked before anything is allocated for the new client.
  if (handshaking >= kMaxHandshaking) {
    stats.refusedHandshakes++;
    return;
  }
  Error why("");
  auto c = newConn(false, from, srvTls, srvCfg, &hd, &why);
  if (!c) return;
  // Counted before the packet is read, because reading it may already kill the connection, and
  // die() then takes it off the count.
  c->countedHandshaking = true;
  handshaking++;
  readPkt(*c, p, n, from);
}

// Writes what ngtcp2 allows now: its own frames, retransmissions and data of the ready streams.
// Packets of equal size for one address are collected in buf and sent as one batch. It stops when
// ngtcp2 has nothing to send or may not send yet, or after maxPkts packets; an ACK, a timer or a
// wake brings the loop back.
void TransportImpl::writeConn(ConnImpl& c) {
  if (c.dead) return;
  // No callback reports new credit for the whole connection, so parked streams are tried again
  // here. Those still without credit of their own stay parked.
  if (!c.blocked.empty() && ngtcp2_conn_get_max_data_left(c.conn) > 0) {
    auto b = std::move(c.blocked);
    c.blocked.clear();
    for (auto& s : b) {
      if (s->gone) continue;
      if (ngtcp2_conn_get_max_stream_data_left(c.conn, s->id) > 0) {
        s->blocked = false;
        markReady(c, s);
      } else {
        c.blocked.push_back(s);
      }
    }
  }
  // One buffer serves the connections in turn, which works because it is flushed before this
  // method returns.
  static thread_local std::vector<uint8_t> buf(kMaxBatch);
  // Packets have the path's size; a probe may be bigger (up to the room left).
  size_t maxUdp = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  // With a quantum of 14000 and packets of 1406 bytes this gives 9. It is at least 1, so a small
  // quantum cannot stop the connection.
  size_t maxPkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(c.conn) / maxUdp, 1, kUdpMaxSegments);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_tstamp ts = nowTs();
  size_t pos = 0, seg = 0, npk = 0;
  SockAddr dest;
  auto flush = [&] {
    // A failed send is treated like a lost packet, which QUIC recovers from.
    if (pos > 0) (void)sock.sendBatch(buf.data(), pos, seg, dest);
    pos = seg = 0;
  };
  for (;;) {
    StreamPtr s;
    while (!c.ready.empty() && !s) {
      s = std::move(c.ready.front());
      c.ready.pop_front();
      // Cleared first, so that markReady() below can queue the stream again.
      s->inReady = false;
      if (s->gone || !s->hasToSend()) s.reset();
    }
    ngtcp2_vec v[16];
    size_t nv = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    // With no stream, -1 lets ngtcp2 write its own frames or finish a packet it left open.
    int64_t sid = -1;
    bool finTry = false;
    if (s) {
      sid = s->id;
      nv = s->gather(v, 16);
      // Lets ngtcp2 keep a packet open for the next stream's data. It then returns WRITE_MORE, and
      // the loop has to call again, with another stream or with none, before the packet is
      // complete.
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      size_t total = 0;
      for (size_t i = 0; i < nv; i++) total += v[i].len;
      // The FIN goes along only if the pieces reach the end of the data. 16 pieces hold at most 1
      // MiB, so with more than that queued it waits for a later pass.
      if (s->finWanted && !s->finSent && s->sent + total == s->written) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        finTry = true;
      }
    }
    ngtcp2_ssize nd = -1;
    auto nwrite =
        ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf.data() + pos, buf.size() - pos, &nd, flags, sid, v, nv, ts);
    if (s) {
      // nd counts the bytes ngtcp2 took and can be valid even when nwrite is an error such as
      // WRITE_MORE, so it is looked at first. It stays -1 if none were taken.
      if (nd >= 0) {
        size_t total = 0;
        for (size_t i = 0; i < nv; i++) total += v[i].len;
        s->sent += static_cast<uint64_t>(nd);
        // ngtcp2 adds the FIN only when it took every byte offered. For a bare FIN both numbers
        // are 0.
        if (finTry && static_cast<size_t>(nd) == total) s->finSent = true;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        c.blocked.push_back(s);
      } else if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (!s->werr) s->werr = Error("quic: stream stopped by peer", ErrorKind::Conn);
        s->wcv.notify_all();
      } else {
        // Back to the end of the queue if anything is left, also when nothing was written because
        // sending must wait.
        markReady(c, s);
      }
    }
    if (nwrite < 0) {
      // These codes concern one stream or an open packet, not the connection. A blocked or stopped
      // stream is out of the ready queue by now, so the loop comes to an end.
      if (nwrite == NGTCP2_ERR_WRITE_MORE || nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
          nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)
        continue;
      flush();
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_liberr(&ccerr, static_cast<int>(nwrite), nullptr, 0);
      sendClose(c, ccerr);
      die(c, Error(fmt::format("quic: {}", ngtcp2_strerror(static_cast<int>(nwrite))), ErrorKind::Conn));
      return;
    }
    if (nwrite == 0) break;
    SockAddr to = SockAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen);
    // A batch has one destination, and ngtcp2 may send single packets over another path.
    if (pos > 0 && (to.len != dest.len || std::memcmp(&to.ss, &dest.ss, to.len) != 0)) {
      // Move the packet to the front of the buffer after sending the batch.
      std::vector<uint8_t> pkt(buf.data() + pos, buf.data() + pos + nwrite);
      flush();
      std::memcpy(buf.data(), pkt.data(), pkt.size());
    }
    dest = to;
    size_t k = static_cast<size_t>(nwrite);
    // The first packet sets the segment size; only the last one may be shorter. Packets of 1406,
    // 1406 and 900 bytes go out as one batch of 3712 with segments of 1406.
    if (pos == 0) seg = k;
    pos += k;
    // A shorter packet ends a batch of equal ones.
    if (k < seg || k > seg) {
      if (k > seg) {
        // A probe, bigger than the batch's packets: it starts the next batch.
        pos -= k;
        std::vector<uint8_t> pkt(buf.data() + pos, buf.data() + pos + k);
        flush();
        std::memcpy(buf.data(), pkt.data(), k);
        // After a probe of 1444 bytes the segment size is 1444, so the next ordinary packet of
        // 1406 is shorter and closes that batch.
        pos = seg = k;
      } else {
        flush();
      }
    }
    if (++npk >= maxPkts) break;
    if (pos + maxUdp > buf.size()) flush();
  }
  flush();
  // Tells ngtcp2 when this burst left, from which it works out when pacing allows the next; that
  // time shows up in timeoutNs().
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

std::optional<uint64_t> TransportImpl::timeoutNs() {
  ngtcp2_tstamp next = UINT64_MAX;
  for (auto& c : conns)
    if (!c->dead) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
  if (next == UINT64_MAX) return std::nullopt;
  ngtcp2_tstamp now = nowTs();
  // An overdue timer gives 0, where the plain subtraction would wrap to a huge wait.
  return next <= now ? 0 : next - now;
}

// Forgets dead connections and their IDs. The object lives on while a Connection or QStream holds
// it. Kept apart from die() so that no connection vanishes while the loop or a callback still uses
// it.
void TransportImpl::reap() {
  for (auto it = conns.begin(); it != conns.end();) {
    ConnImpl& c = **it;
    if (!c.dead) {
      ++it;
      continue;
    }
    for (auto& k : c.cids) {
      auto f = cids.find(k);
      if (f != cids.end() && f->second == &c) cids.erase(f);
    }
    c.cids.clear();
    it = conns.erase(it);
  }
}

// The loop thread. A round waits for the socket, a wake or a timer, then reads, runs due timers,
// writes, reaps and notifies streams, in that order, so that answers to what was read go out in
// the same round.
void TransportImpl::run() {
  std::vector<uint8_t> buf(kUdpRecvBuffer);
  std::vector<std::pair<StreamPtr, uint8_t>> wakeNow;
  for (;;) {
    std::optional<uint64_t> timeout;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      // A change made after mu is released here is not missed: willWrite is false, so wakeLocked()
      // writes to wakeFd and ppoll() returns at once.
      timeout = timeoutNs();
    }
    pollfd pf[2] = {{sock.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // To the nanosecond: paced packets are often due in microseconds, and
    // rounding up to a millisecond left the sender idle between ACKs.
    timespec ts{};
    if (timeout) {
      ts.tv_sec = static_cast<time_t>(*timeout / 1000000000);
      ts.tv_nsec = static_cast<long>(*timeout % 1000000000);
    }
    ppoll(pf, 2, timeout ? &ts : nullptr, nullptr);
    {
      std::lock_guard lk(mu);
      // From here until the writes below, wakeLocked() skips the wake-up, as this round will still
      // pick up the change.
      willWrite = true;
    }
    if (pf[1].revents & POLLIN) {
      uint64_t v;
      // Resets the counter, or ppoll() would return at once next time.
      [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
    }
    auto wakeStreams = [&] {
      for (auto& [s, bits] : wakeNow) {
        if (bits & kWakeReader) s->rcv.notify_all();
        if (bits & kWakeWriter) s->wcv.notify_all();
      }
      wakeNow.clear();
    };
    for (int i = 0; i < kRecvBatch; i++) {
      auto r = sock.recv(buf.data(), buf.size());
      if (!r) {
        // The socket is gone: nothing can be sent or received any more.
        std::lock_guard lk(mu);
        for (auto& c : conns) die(*c, Error::wrap("quic", r.error()));
        reap();
        closed = true;
        nqCv.notify_all();
        acceptCv.notify_all();
        return;
      }
      if (!*r) break;
      {
        std::lock_guard lk(mu);
        // One receive may return several datagrams back to back. A length of 3000 with segments of
        // 1400 is handed on as 1400, 1400 and 200 bytes.
        for (size_t off = 0; off < (*r)->len; off += (*r)->segSize)
          onDatagram(buf.data() + off, std::min((*r)->segSize, (*r)->len - off), (*r)->from);
        if (wakeUrgent) takeWakes(wakeNow);
      }
      wakeStreams();
    }
    std::unique_lock lk(mu);
    if (closed) return;
    // mu stays held until the writes are done, so no change can slip in between.
    willWrite = false;
    ngtcp2_tstamp now = nowTs();
    // The copy keeps the connections alive through the timers and writes.
    std::vector<std::shared_ptr<ConnImpl>> all(conns.begin(), conns.end());
    for (auto& c : all) {
      if (c->dead || ngtcp2_conn_get_expiry(c->conn) > now) continue;
      int rv = ngtcp2_conn_handle_expiry(c->conn, now);
      if (rv == 0) continue;
      // After an idle or handshake timeout the connection ends silently; other errors are reported
      // to the peer.
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        die(*c, errIdleTimeout);
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        die(*c, errHandshakeTimeout);
      } else {
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
        sendClose(*c, ccerr);
        die(*c, Error(fmt::format("quic: {}", ngtcp2_strerror(rv)), ErrorKind::Conn));
      }
    }
    for (auto& c : all) writeConn(*c);
    reap();
    pool.trimIfIdle(Clock::now());
    takeWakes(wakeNow);
    lk.unlock();
    wakeStreams();
  }
}

// ---- streams ------------------------------------------------------------------

namespace {

// The application's end of a stream. It touches ngtcp2 only under mu and while the connection is
// not dead, and leaves the writing of packets to the loop. Destroying it closes the stream, but
// bytes written before are still sent, as ConnImpl::streams holds them.
class QStream final : public Conn {
public:
  QStream(std::shared_ptr<ConnImpl> c, StreamPtr s) : c_(std::move(c)), s_(std::move(s)) {}
  ~QStream() override { close(); }

  Result<size_t> read(void* buf, size_t n) override {
    if (n == 0) return size_t{0};
    TransportImpl& t = *c_->t;
    std::unique_lock lk(t.mu);
    StreamImpl& s = *s_;
    // The reader took k bytes: the peer may send as many more.
    auto took = [&](size_t k) {
      // This returns the credit that recvStreamDataCb() held back. A closed stream needs none, but
      // the connection's window does.
      if (!c_->dead) {
        if (!s.gone) ngtcp2_conn_extend_max_stream_offset(c_->conn, s.id, k);
        ngtcp2_conn_extend_max_offset(c_->conn, k);
        t.wakeLocked();
      }
      return k;
    };
    for (;;) {
      if (s.localClosed) return fail(errClosed);
      if (s.rdl && Clock::now() >= *s.rdl) return fail(errTimeout);
      // Comes before the error, FIN and dead checks, so what arrived before the end is still
      // delivered.
      if (s.rsize > 0) return took(s.take(static_cast<uint8_t*>(buf), n));
      if (s.rerr) return fail(*s.rerr);
      if (s.fin) return fail(errEOF);
      if (c_->dead) return fail(*c_->err);
      // The buffer is lent only while this call sleeps, and is taken back under mu before anything
      // returns.
      s.direct = static_cast<uint8_t*>(buf);
      s.directCap = n;
      if (s.rdl)
        s.rcv.wait_until(lk, *s.rdl);
      else
        s.rcv.wait(lk);
      s.direct = nullptr;
      size_t got = std::exchange(s.directGot, 0);
      // Bytes already in the caller's buffer are returned even if the deadline passed or the
      // connection died meanwhile.
      if (got > 0 && !s.localClosed) return took(got);
    }
  }

  // Returns once the n bytes are copied into blocks, not when they are sent or acknowledged. If it
  // fails midway, part of them may already be queued and will still go out while the connection
  // lives.
  Status write(const void* buf, size_t n) override {
    const auto* p = static_cast<const uint8_t*>(buf);
    TransportImpl& t = *c_->t;
    std::unique_lock lk(t.mu);
    StreamImpl& s = *s_;
    auto wait = [&] {
      if (s.wdl)
        s.wcv.wait_until(lk, *s.wdl);
      else
        s.wcv.wait(lk);
    };
    std::vector<Block> fresh;
    while (n > 0) {
      if (s.localClosed) return fail(errClosed);
      if (s.werr) return fail(*s.werr);
      if (s.finWanted) return fail("quic: write after the stream was closed for writing", ErrorKind::Closed);
      if (c_->dead) return fail(*c_->err);
      if (s.wdl && Clock::now() >= *s.wdl) return fail(errTimeout);
      if (s.written - s.acked >= kStreamSendBuffer || s.writing) {
        wait();
        continue;
      }
      size_t room = s.sendRoom();
      // The tail block first, under the mutex, so that only the last block
      // is ever partly filled.
      size_t k = std::min({n, room, s.tailRoom()});
      if (k > 0) {
        s.append(p, k);
      } else {
        // Whole blocks of our own, filled without the mutex: the loop sees
        // them only once they are appended.
        k = std::min({n, room, kWriteSlice});
        for (size_t left = k; left > 0; left -= std::min(left, kBlock)) fresh.push_back({t.pool.get(), 0});
        // Holds other writers back while the mutex is released; otherwise their bytes could get in
        // between.
        s.writing = true;
        lk.unlock();
        size_t off = 0;
        for (auto& b : fresh) {
          b.len = std::min(k - off, kBlock);
          std::memcpy(b.p.get(), p + off, b.len);
          off += b.len;
        }
        lk.lock();
        s.writing = false;
        s.wcv.notify_all();
        // The stream may have ended during the copy. Bytes added after a FIN was asked for would
        // lie behind the end, so the blocks go back and the checks above return the error.
        if (s.localClosed || s.werr || s.finWanted || c_->dead) {
          for (auto& b : fresh) t.pool.put(std::move(b.p));
          fresh.clear();
          continue;
        }
        // Moves the pointers, not the bytes.
        for (auto& b : fresh) s.blocks.push_back(std::move(b));
        fresh.clear();
        s.written += k;
      }
      p += k;
      n -= k;
      t.markReady(*c_, s_);
      t.wakeLocked();
    }
    return ok();
  }

  // Asks the peer to stop sending and queues a FIN behind the bytes already written. Unread data
  // is dropped, and a blocked read() or write() wakes up and fails with errClosed. A second call
  // does nothing.
  void close() override {
    TransportImpl& t = *c_->t;
    std::lock_guard lk(t.mu);
    StreamImpl& s = *s_;
    if (s.localClosed) return;
    s.localClosed = true;
    if (!c_->dead && !s.gone) {
      ngtcp2_conn_shutdown_stream_read(c_->conn, 0, s.id, 0);
      if (!s.finWanted) {
        s.finWanted = true;
        t.markReady(*c_, s_);
      }
      t.wakeLocked();
    }
    s.clearReceived();
    s.rcv.notify_all();
    s.wcv.notify_all();
  }

  // The FIN follows the bytes still queued; reading is unaffected. Calling it again succeeds.
  Status closeWrite() override {
    TransportImpl& t = *c_->t;
    std::lock_guard lk(t.mu);
    StreamImpl& s = *s_;
    if (s.localClosed) return fail(errClosed);
    if (c_->dead) return fail(*c_->err);
    if (s.finWanted) return ok();
    s.finWanted = true;
    t.markReady(*c_, s_);
    t.wakeLocked();
    return ok();
  }

  void setReadDeadline(Deadline d) override {
    std::lock_guard lk(c_->t->mu);
    s_->rdl = d;
    // A sleeping reader still waits by the old deadline; waking it makes it look at the new one.
    s_->rcv.notify_all();
  }
  void setWriteDeadline(Deadline d) override {
    std::lock_guard lk(c_->t->mu);
    s_->wdl = d;
    s_->wcv.notify_all();
  }
  // No lock: the addresses are set in newConn() and not changed afterwards.
  std::string localAddr() const override { return c_->local.str(); }
  std::string remoteAddr() const override { return c_->remote.str(); }

private:
  std::shared_ptr<ConnImpl> c_;
  StreamPtr s_;
};

// Wakes cv (under mu) when ctx ends, for as long as the object lives.
class CtxWake {
public:
  // Must be created before the caller takes mu, as in the methods below: the callback locks mu
  // itself. That order also releases mu before the destructor runs.
  CtxWake(const Context& ctx, std::shared_ptr<TransportImpl> t, std::condition_variable* cv) : ctx_(ctx) {
    token_ = ctx.onDone([t, cv] {
      // A waiter holds mu from its look at ctx until it sleeps, so taking mu here means the
      // notification cannot fall in between.
      std::lock_guard lk(t->mu);
      cv->notify_all();
    });
  }
  ~CtxWake() { ctx_.removeOnDone(token_); }

private:
  Context ctx_;
  uint64_t token_;
};

}  // namespace

// ---- public classes -------------------------------------------------------------

Connection::~Connection() = default;

// Needs no answer from the peer, which learns of the stream from its first data. Waits only while
// the peer's stream limit is used up, until extendStreamsCb() reports more.
Result<ConnPtr> Connection::openStream(const Context& ctx) {
  auto t = c_->t;
  CtxWake w(ctx, t, &c_->cv);
  std::unique_lock lk(t->mu);
  for (;;) {
    if (c_->dead) return fail(*c_->err);
    if (auto e = ctx.err(); !e) return fail(e.error());
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(c_->conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamImpl>(id, t->pool);
      ngtcp2_conn_set_stream_user_data(c_->conn, id, s.get());
      c_->streams[id] = s;
      return ConnPtr(std::make_unique<QStream>(c_, s));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return fail(fmt::format("quic: open stream: {}", ngtcp2_strerror(rv)));
    if (auto d = ctx.deadline())
      c_->cv.wait_until(lk, *d);
    else
      c_->cv.wait(lk);
  }
}

Result<ConnPtr> Connection::acceptStream(const Context& ctx) {
  auto t = c_->t;
  CtxWake w(ctx, t, &c_->cv);
  std::unique_lock lk(t->mu);
  for (;;) {
    // Looked at before the dead check: streams that arrived before the connection ended are still
    // handed out.
    if (!c_->incoming.empty()) {
      auto s = std::move(c_->incoming.front());
      c_->incoming.pop_front();
      return ConnPtr(std::make_unique<QStream>(c_, std::move(s)));
    }
    if (c_->dead) return fail(*c_->err);
    if (auto e = ctx.err(); !e) return fail(e.error());
    if (auto d = ctx.deadline())
      c_->cv.wait_until(lk, *d);
    else
      c_->cv.wait(lk);
  }
}

// Sends the close packet on the calling thread; the wake lets the loop reap the connection.
// Destroying a Connection does not do this, as the transport holds the connection until it dies.
void Connection::close(uint64_t appCode, std::string_view reason) {
  auto t = c_->t;
  {
    std::lock_guard lk(t->mu);
    t->closeConn(*c_, appCode, reason, errClosed);
  }
  t->wake();
}

std::shared_ptr<qm::Done> Connection::done() const { return c_->done; }

std::optional<Error> Connection::error() const {
  std::lock_guard lk(c_->t->mu);
  return c_->err;
}

// Read without the lock: handshakeCompletedCb() fills it before accept() or dial() can hand out
// the Connection.
const tls::ConnectionState& Connection::state() const { return c_->state; }

Result<std::string> Connection::exportKeyingMaterial(std::string_view label, std::string_view context,
                                                     size_t n) const {
  // The loop uses the same TLS session, hence the lock.
  std::lock_guard lk(c_->t->mu);
  std::string out(n, '\0');
  int rc = gnutls_prf_rfc5705(c_->tls, label.size(), label.data(), context.size(),
                              context.empty() ? nullptr : context.data(), n, out.data());
  if (rc < 0) return fail(tls::gnutlsError("export keying material", rc));
  return out;
}

std::string Connection::localAddr() const { return c_->local.str(); }
std::string Connection::remoteAddr() const { return c_->remote.str(); }
SockAddr Connection::remote() const { return c_->remote; }
bool Connection::isClient() const { return c_->client; }

Listener::~Listener() { close(); }

Result<ConnectionPtr> Listener::accept(const Context& ctx) {
  CtxWake w(ctx, t_, &t_->acceptCv);
  std::unique_lock lk(t_->mu);
  for (;;) {
    // Connections may die while they wait in the queue; those are skipped.
    while (!t_->acceptQ.empty()) {
      auto c = std::move(t_->acceptQ.front());
      t_->acceptQ.pop_front();
      if (!c->dead) return std::make_shared<Connection>(std::move(c));
    }
    if (!t_->listening || t_->closed) return fail(errClosed);
    if (auto e = ctx.err(); !e) return fail(e.error());
    if (auto d = ctx.deadline())
      t_->acceptCv.wait_until(lk, *d);
    else
      t_->acceptCv.wait(lk);
  }
}

// Closes the connections nobody accepted; accepted ones go on. A handshake still running fails on
// completion because listening is false.
void Listener::close() {
  {
    std::lock_guard lk(t_->mu);
    if (!t_->listening) return;
    t_->listening = false;
    for (auto& c : t_->acceptQ) t_->closeConn(*c, 0, {}, errClosed);
    t_->acceptQ.clear();
    t_->acceptCv.notify_all();
  }
  t_->wake();
}

Result<std::shared_ptr<Transport>> Transport::create(UdpSocket& sock) {
  auto t = std::make_shared<TransportImpl>(sock);
  t->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->wakeFd < 0) return fail(errnoError("quic: eventfd"));
  // Must be set before the loop starts, since the first packet may need it.
  randomBytes(t->resetSecret, sizeof t->resetSecret);
  // The thread holds its own reference, so the TransportImpl lives at least until run() returns.
  t->loop = spawn("quic", [t] { t->run(); });
  return std::shared_ptr<Transport>(new Transport(t));
}

Transport::~Transport() { close(); }

// Starts a connection and waits until the handshake is confirmed. In TLS 1.3 a client finishes
// before the server has checked the client's certificate, so completion alone would not show that
// the server accepted it.
Result<ConnectionPtr> Transport::dial(const SockAddr& to, const tls::Config& tlsCfg, const Config& cfg,
                                      const Context& ctx) {
  std::shared_ptr<ConnImpl> c;
  {
    std::lock_guard lk(t_->mu);
    if (t_->closed) return fail(errClosed);
    Error why("");
    c = t_->newConn(true, unmapAddr(to), tlsCfg, cfg, nullptr, &why);
    if (!c) return fail(why);
  }
  // The loop writes the first packet.
  t_->wake();
  CtxWake w(ctx, t_, &c->cv);
  std::unique_lock lk(t_->mu);
  for (;;) {
    if (c->confirmed && !c->dead) return std::make_shared<Connection>(c);
    if (c->dead) return fail(*c->err);
    if (auto e = ctx.err(); !e) {
      // Gives up the attempt at both ends rather than leaving it to run into its handshake
      // timeout.
      t_->closeConn(*c, 0, {}, e.error());
      t_->wake();
      return fail(e.error());
    }
    if (auto d = ctx.deadline())
      c->cv.wait_until(lk, *d);
    else
      c->cv.wait(lk);
  }
}

Result<std::shared_ptr<Listener>> Transport::listen(const tls::Config& tlsCfg, const Config& cfg) {
  // setupTLS() checks this too, but onDatagram() discards that error, so a bad configuration is
  // reported here.
  if (!tlsCfg.credentials || !tlsCfg.verifyPeer) return fail("tls: configuration needs credentials and a peer check");
  std::lock_guard lk(t_->mu);
  if (t_->closed) return fail(errClosed);
  if (t_->listening) return fail("quic: already listening");
  t_->listening = true;
  t_->srvTls = tlsCfg;
  t_->srvCfg = cfg;
  return std::make_shared<Listener>(t_);
}

// Hands out one datagram per call; what does not fit into n bytes is lost. Those already queued
// can still be read after the transport has closed.
Result<size_t> Transport::readNonQUIC(void* buf, size_t n, SockAddr* from, const Context& ctx) {
  CtxWake w(ctx, t_, &t_->nqCv);
  std::unique_lock lk(t_->mu);
  for (;;) {
    if (!t_->nonQUIC.empty()) {
      auto [data, src] = std::move(t_->nonQUIC.front());
      t_->nonQUIC.pop_front();
      size_t k = std::min(n, data.size());
      std::memcpy(buf, data.data(), k);
      if (from) *from = src;
      return k;
    }
    if (t_->closed) return fail(errClosed);
    if (auto e = ctx.err(); !e) return fail(e.error());
    if (auto d = ctx.deadline())
      t_->nqCv.wait_until(lk, *d);
    else
      t_->nqCv.wait(lk);
  }
}

Status Transport::writeTo(const void* p, size_t n, const SockAddr& to) { return t_->sock.sendTo(p, n, to); }

// Closes the connections while the loop still exists, then stops it. May be called again.
void Transport::close() {
  {
    std::lock_guard lk(t_->mu);
    if (!t_->closed) {
      t_->closed = true;
      t_->listening = false;
      for (auto& c : t_->conns) t_->closeConn(*c, 0, {}, errClosed);
      t_->acceptQ.clear();
      t_->nqCv.notify_all();
      t_->acceptCv.notify_all();
    }
  }
  t_->wake();
  // mu must be free here, as the loop needs it to see closed. The loop thread cannot join itself,
  // so it skips this.
  if (t_->loop.joinable() && t_->loop.get_id() != std::this_thread::get_id()) t_->loop.join();
  std::lock_guard lk(t_->mu);
  // run() returns on closed without reaping, so this last pass breaks the cycles between the
  // transport and its connections.
  t_->reap();
}

UdpSocket& Transport::socket() const { return t_->sock; }

Stats Transport::stats() const {
  std::lock_guard lk(t_->mu);
  return t_->stats;
}

}  // namespace qm::quic
