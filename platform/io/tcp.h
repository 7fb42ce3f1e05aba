// TCP connections and listeners over non-blocking sockets.
//
// Blocking calls wait in poll() together with wake-up descriptors, so close()
// and deadline changes from another thread take effect at once.
#pragma once

#include <atomic>
#include <string>

#include "platform/base/file.h"
#include "platform/io/addr.h"
#include "platform/io/conn.h"

namespace qm {

// A Conn over a connected stream socket; owns the descriptor.
class FdConn : public Conn {
public:
  explicit FdConn(int fd);
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  Result<size_t> read(void* buf, size_t n) override;
  Status write(const void* buf, size_t n) override;
  void close() override;
  Status closeWrite() override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  int fd() const { return fd_.get(); }

private:
  Status waitFor(short events, const std::atomic<int64_t>& deadline, int wakeFd);
  const Fd fd_;
  const Fd closeFd_;  // eventfd, signalled once on close and never drained
  const Fd readWake_;
  const Fd writeWake_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_;
  std::atomic<int64_t> writeDeadline_;
  std::string local_, remote_;
};

struct DialOptions {
  std::string localAddr;  // "ip:port" to bind before connecting; empty for any
  bool reuseAddr = false; // SO_REUSEADDR + SO_REUSEPORT on the dialling socket
};

// Dials host:port (host may be a name; DNS answers are tried in order) until
// ctx is done. TCP_NODELAY is set.
[[nodiscard]] Result<ConnPtr> dialTCP(const std::string& hostport, const Context& ctx, const DialOptions& opt = {});
[[nodiscard]] Result<ConnPtr> dialTCP(const std::string& hostport, Duration timeout, const DialOptions& opt = {});

class TcpListener {
public:
  // Listens on host:port ("" host = all addresses, port 0 = any free port).
  [[nodiscard]] static Result<std::unique_ptr<TcpListener>> listen(const std::string& host, uint16_t port,
                                                     bool reuseAddr = false);
  ~TcpListener();
  // Blocks for the next connection; errClosed after close().
  Result<ConnPtr> accept();
  void close();
  SockAddr addr() const { return addr_; }
  uint16_t port() const { return addr_.port(); }

private:
  TcpListener(Fd fd, Fd closeFd, SockAddr a) : fd_(std::move(fd)), closeFd_(std::move(closeFd)), addr_(a) {}
  const Fd fd_;
  const Fd closeFd_;
  std::atomic<bool> closed_{false};
  SockAddr addr_;
};

// Sets SO_REUSEADDR and SO_REUSEPORT on a socket.
[[nodiscard]] Status setReuseAddr(int fd);

}  // namespace qm
