// TLS 1.3 over any Conn (GnuTLS).
//
// client()/server() run the handshake over a Conn they take ownership of and
// return a TlsConn, itself a Conn. Peers are judged only by the caller's
// verifyPeer callback over the raw certificates the other side presented:
// chain, host-name and date checks are off. The server, when asked, demands a
// client certificate, so both ends run their callback on the other.
//
// Thread safety: like every Conn, one reader and one writer may use a TlsConn
// at once; close(), closeWrite() and the deadline setters may be called from
// any thread, and close() wakes blocked calls (it closes the inner Conn).
// Credentials are immutable and shared by any number of connections.
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/conn.h"
#include "platform/tls/x509.h"

namespace qm::tls {

// A certificate chain (leaf first, DER) with the leaf's private key, loaded
// once into GnuTLS and shared by every handshake (and by the QUIC layer,
// through native()).
class Credentials {
public:
  static Result<std::shared_ptr<const Credentials>> create(std::vector<std::string> chainDer,
                                                           const PrivateKey& key);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  gnutls_certificate_credentials_t native() const { return cred_; }
  const std::vector<std::string>& chain() const { return chain_; }

private:
  Credentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<std::string> chain_;
};

// Judges the peer's presented certificates (DER, leaf first; possibly empty).
// A failure aborts the handshake, and its Error is what the handshake returns.
using VerifyPeerFunc = std::function<Status(const std::vector<std::string>& rawDerCerts)>;

struct Config {
  std::shared_ptr<const Credentials> credentials;  // required
  std::vector<std::string> alpn;  // offered in order; when set, one must be agreed
  std::string serverName;         // sent by the client (SNI)
  bool requireClientCert = false; // server only: demand a certificate and verify it
  VerifyPeerFunc verifyPeer;      // required: there is no other peer check
};

// What a finished handshake established.
struct ConnectionState {
  std::string negotiatedProtocol;  // ALPN result, empty when none
  std::string cipherSuite;         // e.g. "TLS_AES_128_GCM_SHA256"
  std::vector<std::string> peerCertificates;  // DER, as presented
};

class TlsConn : public Conn {
public:
  ~TlsConn() override;

  Result<size_t> read(void* buf, size_t n) override;
  Status write(const void* buf, size_t n) override;
  // Each buffer becomes its own records, all sent in as few inner writes as one write().
  Status writeGather(const ConstBuf* bufs, size_t count) override;
  // Sends close_notify when no write is in progress, then closes the inner Conn.
  void close() override;
  // Sends close_notify; reading goes on.
  Status closeWrite() override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }

  // RFC 8446 section 7.5 exporter; no context is the same as an empty one.
  Result<std::string> exportKeyingMaterial(std::string_view label, std::string_view context,
                                           size_t n) const;
  const ConnectionState& state() const { return state_; }
  const std::vector<std::string>& peerCertificates() const { return state_.peerCertificates; }
  const std::string& negotiatedProtocol() const { return state_.negotiatedProtocol; }

  struct Impl;  // handshake internals, private to tls.cc

private:
  friend struct Impl;
  TlsConn(ConnPtr inner, gnutls_session_t s);
  Error readError(ssize_t rc);

  ConnPtr inner_;
  gnutls_session_t session_;
  ConnectionState state_;
  std::mutex writeMu_;  // one writer at a time, also against close_notify
  std::atomic<bool> closed_{false};
  // The read deadline is the inner Conn's, and kept here too, so that data
  // GnuTLS already holds does not beat a past one. Clock ticks; max: none.
  std::atomic<Clock::rep> readDl_{std::numeric_limits<Clock::rep>::max()};
  std::optional<Error> writeErr_;  // sticky: a failed write leaves a torn record
  // Sticky too (reader thread only): GnuTLS invalidates the session after a
  // fatal read, and later reads would only say so instead of why.
  std::optional<Error> readErr_;
  // Transport errors seen by the pull/push callbacks, each touched only by the
  // one thread in read (pull) or write (push).
  std::optional<Error> pullErr_, pushErr_;
  // Ciphertext read ahead from the inner Conn (reader thread only), so one
  // inner read serves several records instead of two reads per record.
  std::unique_ptr<char[]> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
  // Records of one write() gathered into few inner writes (under writeMu_).
  std::string wbuf_;
  bool batching_ = false;
  // Handshake only.
  VerifyPeerFunc verify_;
  std::optional<Error> verifyErr_;
  bool verified_ = false;
  bool established_ = false;
};

// Runs the handshake as client or server over conn, which the TlsConn then
// owns; on failure conn is closed. The handshake obeys conn's deadlines; when
// ctx has a deadline it is set on conn for the handshake and cleared after.
// Cancelling ctx aborts the handshake.
Result<std::unique_ptr<TlsConn>> client(ConnPtr conn, const Config& cfg,
                                        const Context& ctx = Context::background());
Result<std::unique_ptr<TlsConn>> server(ConnPtr conn, const Config& cfg,
                                        const Context& ctx = Context::background());

}  // namespace qm::tls
