/*
 * Runs TLS 1.3 over an inner Conn by driving a GnuTLS session. client() and server() share one
 * handshake path, which configures the session, bounds it by the Context, has the configured peer
 * check judge the certificates and returns a connection only when all of that succeeded. From then
 * on plaintext passes through read() and writeGather(), and records travel through the pull and
 * push callbacks, which leave the inner Conn's own error in pullErr_ or pushErr_ because GnuTLS
 * hands back only a code. Writers take turns under writeMu_, but read() takes no lock, so one
 * thread at a time may read. Read and write failures stick, except for read timeouts.
 */
#include "platform/tls/tls.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

namespace qm::tls {

namespace {

// TLS 1.3 only; everything else is GnuTLS's default choice of ciphers and
// signature schemes (which include Ed25519).
gnutls_priority_t priority() {
  // Built once, on first use, and shared by every session; it is never freed.
  static gnutls_priority_t p = [] {
    gnutls_priority_t pr = nullptr;
    // The string empties the version and cipher lists of NORMAL and adds back TLS 1.3 and three
    // AEAD ciphers, so only the remaining categories keep their defaults. As it is constant, a
    // failure means the library cannot provide this set, and there is no weaker choice to fall
    // back on.
    int rc = gnutls_priority_init(&pr, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305", nullptr);
    if (rc < 0) std::terminate();
    return pr;
  }();
  return p;
}

// Bound on how long close() may wait to send close_notify on a stuck peer.
constexpr auto kCloseNotifyTimeout = 500ms;
// Read-ahead and write-gathering sizes: several full records each.
constexpr size_t kReadAhead = 128 << 10;
constexpr size_t kWriteBatch = 256 << 10;

}  // namespace

// --- Credentials -------------------------------------------------------------

Result<std::shared_ptr<const Credentials>> Credentials::create(std::vector<std::string> chainDer,
                                                               const PrivateKey& key) {
  // The leaf certificate comes first in chainDer: GnuTLS pairs the key with the first certificate
  // and refuses a mismatch below.
  if (chainDer.empty()) return fail("tls: credentials need a certificate");
  std::shared_ptr<Credentials> c(new Credentials());
  int rc = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rc < 0) return fail(gnutlsError("credentials", rc));

  std::vector<gnutls_x509_crt_t> crts;
  auto freeCrts = [&] {
    for (auto x : crts) gnutls_x509_crt_deinit(x);
  };
  for (const auto& der : chainDer) {
    gnutls_x509_crt_t x;
    if ((rc = gnutls_x509_crt_init(&x)) < 0) {
      freeCrts();
      return fail(gnutlsError("credentials", rc));
    }
    // Stored before the import, so that freeCrts also releases x when the import fails.
    crts.push_back(x);
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                     static_cast<unsigned>(der.size())};
    if ((rc = gnutls_x509_crt_import(x, &d, GNUTLS_X509_FMT_DER)) < 0) {
      freeCrts();
      return fail(gnutlsError("credentials", rc));
    }
  }
  // GnuTLS keeps its own copies, so the parsed certificates can be freed whether or not this
  // succeeds.
  rc = gnutls_certificate_set_x509_key(c->cred_, crts.data(), static_cast<int>(crts.size()), key.native());
  freeCrts();
  if (rc < 0) return fail(gnutlsError("credentials", rc));
  c->chain_ = std::move(chainDer);
  return std::shared_ptr<const Credentials>(std::move(c));
}

Credentials::~Credentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// --- transport and handshake ---------------------------------------------------

struct TlsConn::Impl {
  // Saves the inner error in pushErr_, since the push callback can only return -1 and an errno.
  static bool writeInner(TlsConn& c, const void* data, size_t n) {
    auto st = c.inner_->write(data, n);
    if (!st) c.pushErr_ = st.error();
    return st.has_value();
  }

  // Sends what write() gathered; false (with pushErr_ set) on failure.
  static bool flush(TlsConn& c) {
    if (c.wbuf_.empty()) return true;
    bool ok = writeInner(c, c.wbuf_.data(), c.wbuf_.size());
    // Cleared even on failure: part of the data may have gone out, and sending it again would
    // corrupt the record stream.
    c.wbuf_.clear();
    return ok;
  }

  // While batching, reports bytes as sent once they are in wbuf_; a later flush within the same
  // writeGather brings out any transport error. With 250 KiB gathered, a push of 16 KiB would make
  // 266 KiB, over the 256 KiB limit, so the 250 go out first and the 16 start the next batch.
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
    auto* c = static_cast<TlsConn*>(p);
    if (c->batching_ && n < kWriteBatch) {
      if (c->wbuf_.size() + n > kWriteBatch && !flush(*c)) {
        errno = EIO;
        return -1;
      }
      c->wbuf_.append(static_cast<const char*>(data), n);
      return static_cast<ssize_t>(n);
    }
    // Gathered records must leave before this one, because the peer decrypts records in the order
    // they were sealed.
    if (!flush(*c) || !writeInner(*c, data, n)) {
      errno = EIO;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }

  // Serves GnuTLS's small requests from one large read. If it asks for 5 bytes and the inner read
  // yields 4000, the other 3995 stay between rpos_ and rlen_ for the next calls. Returning 0 means
  // the transport ended.
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
    auto* c = static_cast<TlsConn*>(p);
    if (c->rpos_ == c->rlen_) {
      if (!c->rbuf_) c->rbuf_ = std::make_unique<char[]>(kReadAhead);
      auto r = c->inner_->read(c->rbuf_.get(), kReadAhead);
      if (!r) {
        if (r.error().is(errEOF)) return 0;
        c->pullErr_ = r.error();
        // A timeout leaves the session intact, so a later read may go on.
        errno = r.error().is(errTimeout) ? EAGAIN : EIO;
        return -1;
      }
      c->rpos_ = 0;
      c->rlen_ = *r;
    }
    size_t k = std::min(n, c->rlen_ - c->rpos_);
    std::memcpy(data, c->rbuf_.get() + c->rpos_, k);
    c->rpos_ += k;
    return static_cast<ssize_t>(k);
  }

  // Only called with a handshake timeout, which is off: the inner Conn's
  // deadlines bound every wait, so "ready" makes GnuTLS block in pull.
  static int pullTimeout(gnutls_transport_ptr_t, unsigned) { return 1; }

  // Called by GnuTLS during the handshake; any nonzero result aborts it. The reason is kept in
  // verifyErr_, from where handshakeError passes it to the caller.
  static int verify(gnutls_session_t s) {
    auto* c = static_cast<TlsConn*>(gnutls_session_get_ptr(s));
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    std::vector<std::string> der;
    der.reserve(n);
    for (unsigned i = 0; i < n; i++)
      der.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
    // Records that the check ran, not that it passed; handshake() uses it to notice a check that
    // was skipped.
    c->verified_ = true;
    try {
      auto st = c->verify_(der);
      if (st) return 0;
      c->verifyErr_ = st.error();
    } catch (const std::exception& e) {
      // An exception must not unwind through GnuTLS's C frames, so it becomes a refusal.
      c->verifyErr_ = Error(fmt::format("tls: peer check failed: {}", e.what()));
    }
    return GNUTLS_E_CERTIFICATE_ERROR;
  }

  // Ends a failed handshake: tells the peer why when the failure is ours,
  // and picks the error the caller sees.
  static Error handshakeError(TlsConn& c, int rc, const Context& ctx) {
    // No alert is sent over a transport that has failed, nor in reply to the peer's own fatal
    // alert.
    bool transport = c.pullErr_ || c.pushErr_ || rc == GNUTLS_E_PREMATURE_TERMINATION ||
                     rc == GNUTLS_E_PUSH_ERROR || rc == GNUTLS_E_PULL_ERROR;
    if (!transport && rc != GNUTLS_E_FATAL_ALERT_RECEIVED) gnutls_alert_send_appropriate(c.session_, rc);
    // The order runs from cause to symptom. A refusal by the peer check beats everything, and an
    // ended ctx comes before pullErr_ and pushErr_, because cancelling closes the inner Conn and
    // the error that follows would hide the cancellation.
    if (c.verifyErr_) return *c.verifyErr_;
    if (auto e = ctx.err(); !e) return e.error();
    if (c.pullErr_) return Error::wrap("tls handshake", *c.pullErr_);
    if (c.pushErr_) return Error::wrap("tls handshake", *c.pushErr_);
    if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_UNEXPECTED_PACKET_LENGTH)
      return Error::wrap("tls handshake", errEOF);
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED)
      return Error(fmt::format("tls: remote error: {}", alertName(c.session_)), ErrorKind::Conn);
    return gnutlsError("handshake", rc, ErrorKind::Conn);
  }

  static std::string alertName(gnutls_session_t s) {
    const char* n = gnutls_alert_get_name(gnutls_alert_get(s));
    return n ? n : "unknown alert";
  }

  // Takes over conn: each failure return closes it, so the caller has nothing to clean up.
  static Result<std::unique_ptr<TlsConn>> handshake(ConnPtr conn, const Config& cfg, const Context& ctx,
                                                    bool isServer) {
    if (!cfg.credentials || !cfg.verifyPeer) {
      conn->close();
      return fail("tls: configuration needs credentials and a peer check");
    }
    gnutls_session_t s;
    // A resumed TLS 1.3 session carries no certificates for the peer check, so tickets are off and
    // every handshake is a full one.
    int rc = gnutls_init(&s, (isServer ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
    if (rc < 0) {
      conn->close();
      return fail(gnutlsError("init", rc));
    }
    // The TlsConn now owns both conn and session, and its destructor frees them on the early
    // returns below. As established_ is still unset, no close_notify is sent then.
    std::unique_ptr<TlsConn> c(new TlsConn(std::move(conn), s));
    c->verify_ = cfg.verifyPeer;
    if (auto st = configure(*c, cfg, isServer); !st) return fail(st.error());

    // Cancelling ctx closes the inner Conn, which wakes the handshake. The
    // guard keeps a late callback from touching the Conn once we are done.
    struct Guard {
      std::mutex mu;
      Conn* conn;
    };
    auto guard = std::make_shared<Guard>();
    guard->conn = c->inner_.get();
    uint64_t token = ctx.onDone([guard] {
      std::lock_guard lk(guard->mu);
      if (guard->conn) guard->conn->close();
    });
    auto deadline = ctx.deadline();
    if (deadline) c->inner_->setDeadline(deadline);

    // Nonfatal codes are retried. GNUTLS_E_AGAIN ends the loop because pull reports it for an
    // expired deadline, and retrying would spin.
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && rc != GNUTLS_E_AGAIN && !gnutls_error_is_fatal(rc));

    ctx.removeOnDone(token);
    {
      // Taking the lock also waits out a callback that is already inside close().
      std::lock_guard lk(guard->mu);
      guard->conn = nullptr;
    }
    if (rc < 0) {
      Error e = handshakeError(*c, rc, ctx);
      c->inner_->close();
      return fail(e);
    }
    // ctx may have ended just as the handshake succeeded, and the callback may then have closed
    // the inner Conn, so the connection cannot be handed out.
    if (auto e = ctx.err(); !e) {
      c->inner_->close();
      return fail(e.error());
    }
    // The deadline was for the handshake only; left in place, it would time out later reads and
    // writes.
    if (deadline) c->inner_->setDeadline(std::nullopt);
    c->verify_ = nullptr;

    // Fail closed if GnuTLS skipped the peer check for any reason.
    if (!c->verified_ && (!isServer || cfg.requireClientCert)) {
      c->inner_->close();
      return fail("tls: the peer's certificate was not checked");
    }
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(s, &proto) == 0)
      c->state_.negotiatedProtocol.assign(reinterpret_cast<char*>(proto.data), proto.size);
    // Also catches a peer that sent no ALPN extension at all.
    if (!cfg.alpn.empty() && c->state_.negotiatedProtocol.empty()) {
      gnutls_alert_send(s, GNUTLS_AL_FATAL, GNUTLS_A_NO_APPLICATION_PROTOCOL);
      c->inner_->close();
      return fail("tls: no application protocol was agreed");
    }
    if (const char* suite = gnutls_ciphersuite_get(s)) c->state_.cipherSuite = suite;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    for (unsigned i = 0; i < n; i++)
      c->state_.peerCertificates.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
    c->pullErr_.reset();
    c->pushErr_.reset();
    // From here on close() sends close_notify.
    c->established_ = true;
    return c;
  }

  static Status configure(TlsConn& c, const Config& cfg, bool isServer) {
    gnutls_session_t s = c.session_;
    auto bad = [&](int rc) {
      c.inner_->close();
      return fail(gnutlsError("configure", rc));
    };
    int rc;
    if ((rc = gnutls_priority_set(s, priority())) < 0) return bad(rc);
    if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cfg.credentials->native())) < 0)
      return bad(rc);
    // The callbacks get this address back as a raw pointer, so the TlsConn must stay where it is
    // for the life of the session.
    gnutls_session_set_ptr(s, &c);
    gnutls_session_set_verify_function(s, verify);
    gnutls_transport_set_ptr(s, &c);
    gnutls_transport_set_push_function(s, push);
    gnutls_transport_set_pull_function(s, pull);
    gnutls_transport_set_pull_timeout_function(s, pullTimeout);
    gnutls_handshake_set_timeout(s, 0);
    if (isServer) {
      gnutls_certificate_server_set_request(s, cfg.requireClientCert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
    } else if (!cfg.serverName.empty()) {
      // This only tells the server which name is wanted; judging the certificate is left to
      // verifyPeer.
      if ((rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, cfg.serverName.data(), cfg.serverName.size())) < 0)
        return bad(rc);
    }
    if (!cfg.alpn.empty()) {
      std::vector<gnutls_datum_t> protos;
      for (const auto& p : cfg.alpn)
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                          static_cast<unsigned>(p.size())});
      if ((rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                          GNUTLS_ALPN_MANDATORY)) < 0)
        return bad(rc);
    }
    return ok();
  }
};

Result<std::unique_ptr<TlsConn>> client(ConnPtr conn, const Config& cfg, const Context& ctx) {
  return TlsConn::Impl::handshake(std::move(conn), cfg, ctx, false);
}

Result<std::unique_ptr<TlsConn>> server(ConnPtr conn, const Config& cfg, const Context& ctx) {
  return TlsConn::Impl::handshake(std::move(conn), cfg, ctx, true);
}

// --- TlsConn -------------------------------------------------------------------

TlsConn::TlsConn(ConnPtr inner, gnutls_session_t s) : inner_(std::move(inner)), session_(s) {}

// close() may still send close_notify through the session, so it must come before the deinit.
TlsConn::~TlsConn() {
  close();
  gnutls_deinit(session_);
}

Error TlsConn::readError(ssize_t rc) {
  // A local close() makes a pending read fail with some transport error; the caller should see
  // errClosed instead.
  if (closed_) return errClosed;
  if (pullErr_) return *pullErr_;
  // The transport ended without close_notify, so data may have been cut off. read() keeps this
  // apart from the plain errEOF of an orderly end.
  if (rc == GNUTLS_E_PREMATURE_TERMINATION) return Error::withCause("tls: unexpected EOF", errEOF);
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED)
    return Error(fmt::format("tls: remote error: {}", Impl::alertName(session_)), ErrorKind::Conn);
  return gnutlsError("read", static_cast<int>(rc), ErrorKind::Conn);
}

Result<size_t> TlsConn::read(void* buf, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    if (closed_) return fail(errClosed);
    if (readErr_) return fail(*readErr_);
    // GnuTLS or rbuf_ may already hold data, in which case the inner Conn and its deadline are
    // never consulted, so the deadline is checked here too. The maximum value stands for no
    // deadline.
    if (auto dl = readDl_.load(); dl != std::numeric_limits<Clock::rep>::max() &&
                                  Clock::now().time_since_epoch().count() >= dl)
      return fail(errTimeout);
    pullErr_.reset();
    ssize_t rc = gnutls_record_recv(session_, buf, n);
    if (rc > 0) return static_cast<size_t>(rc);
    if (rc == 0) return fail(errEOF);
    // A timeout is returned but not stored in readErr_, so reading can resume after the deadline
    // is moved.
    if (rc == GNUTLS_E_AGAIN && pullErr_) return fail(*pullErr_);
    // Such codes come up when GnuTLS has handled a record without application data, such as a key
    // update. Going round again rechecks closed_ and the deadline.
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(rc)))
      continue;
    readErr_ = readError(rc);
    return fail(*readErr_);
  }
}

void TlsConn::setReadDeadline(Deadline d) {
  // Stored for the check in read(), and set on the inner Conn as well to wake a read blocked in
  // pull.
  readDl_ = d ? d->time_since_epoch().count() : std::numeric_limits<Clock::rep>::max();
  inner_->setReadDeadline(d);
}

Status TlsConn::write(const void* buf, size_t n) {
  ConstBuf b{buf, n};
  return writeGather(&b, 1);
}

// Seals the buffers into records that share as few inner writes as the batch limit allows. One
// call to gnutls_record_send takes at most 16384 bytes, so a 40000-byte buffer goes in steps of
// 16384, 16384 and 7232. Success means that the inner Conn took everything.
Status TlsConn::writeGather(const ConstBuf* bufs, size_t count) {
  std::lock_guard lk(writeMu_);
  if (closed_) return fail(errClosed);
  if (writeErr_) return fail(*writeErr_);
  pushErr_.reset();
  batching_ = true;
  ssize_t rc = 0;
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    const char* p = static_cast<const char*>(bufs[i].data);
    n = bufs[i].size;
    while (n > 0) {
      rc = gnutls_record_send(session_, p, n);
      if (rc > 0) {
        p += rc;
        n -= static_cast<size_t>(rc);
      } else if (rc != GNUTLS_E_INTERRUPTED || pushErr_) {
        break;
      }
    }
    if (n > 0) break;
  }
  // What GnuTLS pushes outside this method, such as close_notify, then goes straight to the inner
  // Conn.
  batching_ = false;
  // n is 0 only if every buffer was consumed, since a failed send leaves the loop with bytes
  // remaining.
  if (n == 0 && Impl::flush(*this)) return ok();
  wbuf_.clear();
  // The error is permanent, timeouts included: sealed records may be lost or half sent, and the
  // peer could not decrypt what follows a gap.
  writeErr_ = closed_ ? errClosed : pushErr_ ? *pushErr_ : gnutlsError("write", static_cast<int>(rc), ErrorKind::Conn);
  return fail(*writeErr_);
}

void TlsConn::close() {
  // Set before anything else, so that only one caller does the work and calls interrupted by it
  // report errClosed.
  if (closed_.exchange(true)) return;
  // A writer in progress owns the record layer; then the peer just sees the
  // transport end instead of close_notify.
  if (established_ && writeMu_.try_lock()) {
    // writeErr_ is also set by closeWrite(), so close_notify is not sent twice, nor after a broken
    // write.
    if (!writeErr_) {
      inner_->setWriteDeadline(Clock::now() + kCloseNotifyTimeout);
      gnutls_bye(session_, GNUTLS_SHUT_WR);
    }
    writeMu_.unlock();
  }
  // Wakes a reader or writer still blocked in the inner Conn.
  inner_->close();
}

// Ends only the sending direction; read() goes on until the peer closes its side.
Status TlsConn::closeWrite() {
  std::lock_guard lk(writeMu_);
  if (closed_) return fail(errClosed);
  if (writeErr_) return fail(*writeErr_);
  pushErr_.reset();
  int rc;
  do {
    rc = gnutls_bye(session_, GNUTLS_SHUT_WR);
  } while (rc == GNUTLS_E_INTERRUPTED && !pushErr_);
  // Set whether or not the send worked, so later writes and a second closeWrite() fail with this
  // error.
  writeErr_ = Error("tls: protocol is shutdown", ErrorKind::Closed);
  if (rc < 0) return fail(pushErr_ ? *pushErr_ : gnutlsError("close", rc, ErrorKind::Conn));
  return ok();
}

Result<std::string> TlsConn::exportKeyingMaterial(std::string_view label, std::string_view context,
                                                  size_t n) const {
  std::string out(n, '\0');
  // TLS 1.3 derives the same value for an absent and an empty context, so passing null for an
  // empty one changes nothing.
  int rc = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                              context.empty() ? nullptr : context.data(), n, out.data());
  if (rc < 0) return fail(gnutlsError("export keying material", rc));
  return out;
}

}  // namespace qm::tls
