#include "platform/http/ws.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/spawn.h"
#include "platform/http/http.h"
#include "platform/http/wsframe.h"

namespace qm::http {

const Error& errMessageTooBig = Error::fixed("websocket: message too big", ErrorKind::Conn);

namespace {

// Messages a writer hands over in one go are cut to this size: big frames
// keep the work per byte low, and stay well inside every relay's 2 MiB limit.
constexpr size_t kChunk = 1 << 20;
// Received bytes held for a slow reader before the socket is left unread.
constexpr size_t kInHigh = 4 << 20;
// A byte-stream write returns once its frames are queued, while fewer than
// this many bytes wait: the writer prepares the next bytes while the I/O
// thread sends, and neither waits for the other per write.
constexpr size_t kOutHigh = 2 << 20;
// How long a closing socket may take to get its close frame out.
constexpr auto kCloseGrace = 1s;
// Incoming bytes are read this many at a time; payloads of at least
// kDirectRecv left go straight into their message, up to four times as much.
constexpr size_t kRecvBuf = 256 << 10;
constexpr size_t kDirectRecv = 16 << 10;
constexpr size_t kMaxHead = 10;  // a server's frame header: no mask

Error connLost(std::string_view why) {
  return Error::wrap(fmt::format("websocket: {}", why), errEOF, ErrorKind::Conn);
}

// A fresh masking key from the kernel's random source, fetched in batches so
// a stream of small messages costs no system call each.
uint32_t maskKey() {
  thread_local uint32_t pool[64];
  thread_local size_t left = 0;
  if (left == 0) {
    size_t got = 0;
    while (got < sizeof pool) {
      ssize_t n = getrandom(reinterpret_cast<char*>(pool) + got, sizeof pool - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::abort();  // never frame with predictable keys
      got += static_cast<size_t>(n);
    }
    left = 64;
  }
  return pool[--left];
}

// Buffers of sent frames and of read messages kept for reuse, as much as a
// busy stream has in flight each way.
constexpr size_t kSpareOut = kOutHigh + 2 * kChunk;
constexpr size_t kSpareIn = kInHigh + 2 * kChunk;

}  // namespace

void clientFrameInto(std::string& f, uint8_t op, const char* p, size_t n) {
  uint8_t key[4];
  uint32_t k = maskKey();
  std::memcpy(key, &k, 4);
  char h[kWsMaxHeader];
  size_t head = wsHeader(h, true, op, n, key);
  f.resize_and_overwrite(head + n, [&](char* d, size_t) {
    std::memcpy(d, h, head);
    wsMask(d + head, p, n, key);
    return head + n;
  });
}

namespace {

std::string clientFrame(uint8_t op, const char* p, size_t n) {
  std::string f;
  clientFrameInto(f, op, p, n);
  return f;
}

}  // namespace

struct WebSocket::Out {
  std::string data;  // the whole frame as it goes on the wire
  bool spare = false;  // its buffer is kept for later writes once sent
  size_t off = 0;
  bool started = false;
  bool done = false;
  std::optional<Error> err;
};

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Context& parent, const std::string& url,
                                                   const WsOptions& opt, int* status) {
  globalInit();
  if (status) *status = 0;
  Context ctx = parent.withTimeout(opt.dialLimit);
  QM_TRY(ctx.err());
  CURL* h = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (!h || !m) {
    if (h) curl_easy_cleanup(h);
    if (m) curl_multi_cleanup(m);
    return fail("websocket: cannot make a curl handle");
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 2L);
  curl_easy_setopt(h, CURLOPT_WS_OPTIONS, static_cast<long>(CURLWS_NOAUTOPONG));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ws,wss");
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  curl_multi_add_handle(m, h);
  auto token = ctx.onDone([m] { curl_multi_wakeup(m); });
  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (!finished && !ctx.done()) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  ctx.removeOnDone(token);

  // A connect-only connection lives in the multi handle's pool: the multi
  // handle stays with the socket, or cleaning it up would close the socket.
  auto bad = [&](Error e) -> Result<std::unique_ptr<WebSocket>> {
    curl_multi_remove_handle(m, h);
    curl_multi_cleanup(m);
    curl_easy_cleanup(h);
    return fail(std::move(e));
  };
  if (!finished) {
    if (auto e = ctx.err(); !e) {
      if (e.error().is(errDeadlineExceeded))
        return bad(Error::wrap("websocket: dial", errDeadlineExceeded, ErrorKind::Timeout));
      return bad(e.error());
    }
    return bad(Error("websocket: dial failed", ErrorKind::Conn));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    if (code != 0 && code != 101) {
      if (status) *status = static_cast<int>(code);
      return bad(Error(fmt::format("websocket: upgrade refused: {}", statusText(static_cast<int>(code))),
                       ErrorKind::Conn));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return bad(Error::wrap("websocket: dial", errDeadlineExceeded, ErrorKind::Timeout));
    return bad(Error(fmt::format("websocket: {}", errbuf[0] ? errbuf : curl_easy_strerror(rc)),
                     ErrorKind::Conn));
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
    return bad(Error("websocket: no socket after the upgrade", ErrorKind::Conn));
  // Past the upgrade the calls are ours to time, and errbuf (on this stack)
  // must be out of libcurl's reach: a failed read would write into it.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  std::unique_ptr<WebSocket> ws(new WebSocket());
  ws->h_ = h;
  ws->m_ = m;
  ws->fd_ = fd;
  ws->limit_ = opt.maxMessage;
  ws->wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ws->wake_ < 0) return fail(errnoError("websocket: eventfd"));
  auto addr = [&](CURLINFO ip, CURLINFO port) {
    char* s = nullptr;
    long p = 0;
    curl_easy_getinfo(h, ip, &s);
    curl_easy_getinfo(h, port, &p);
    std::string a = s ? s : "";
    if (a.find(':') != std::string::npos) a = "[" + a + "]";
    return fmt::format("{}:{}", a, p);
  };
  ws->local_ = addr(CURLINFO_LOCAL_IP, CURLINFO_LOCAL_PORT);
  ws->remote_ = addr(CURLINFO_PRIMARY_IP, CURLINFO_PRIMARY_PORT);
  WebSocket* self = ws.get();
  ws->io_ = spawn("websocket", [self] { self->ioLoop(); });
  return ws;
}

WebSocket::~WebSocket() {
  closeWith(kCloseGoingAway);
  if (io_.joinable()) io_.join();
  if (m_ && h_) curl_multi_remove_handle(static_cast<CURLM*>(m_), static_cast<CURL*>(h_));
  if (m_) curl_multi_cleanup(static_cast<CURLM*>(m_));
  if (h_) curl_easy_cleanup(static_cast<CURL*>(h_));
  if (wake_ >= 0) ::close(wake_);
}

void WebSocket::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void WebSocket::closeWith(int code, std::string_view reason) {
  (void)reason;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      closeCode_ = code;
      ending_ = true;
    }
  }
  inCv_.notify_all();
  outCv_.notify_all();
  if (wake_ >= 0) wake();
}

void WebSocket::abort() {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      closeCode_ = 0;
      ending_ = true;
    }
  }
  inCv_.notify_all();
  outCv_.notify_all();
  if (wake_ >= 0) wake();
}

// ---- the I/O thread ----

Result<bool> WebSocket::sendSome(const std::string& buf, size_t& off) {
  CURL* h = static_cast<CURL*>(h_);
  while (off < buf.size()) {
    size_t sent = 0;
    CURLcode rc = curl_easy_send(h, buf.data() + off, buf.size() - off, &sent);
    if (rc == CURLE_AGAIN || (rc == CURLE_OK && sent == 0)) return false;
    if (rc != CURLE_OK) return fail(connLost(curl_easy_strerror(rc)));
    off += sent;
  }
  return true;
}

Status WebSocket::pumpSends(bool& blocked) {
  blocked = false;
  for (;;) {
    // A control frame, once started, goes out whole before anything else.
    if (!ctlWire_.empty()) {
      auto done = sendSome(ctlWire_, ctlOff_);
      if (!done) return fail(done.error());
      if (!*done) {
        blocked = true;
        return ok();
      }
      ctlWire_.clear();
      ctlOff_ = 0;
    }
    std::shared_ptr<Out> o;
    {
      std::lock_guard lk(mu_);
      if (!midMessage_ && pongDue_) {
        ctlWire_ = clientFrame(kWsPong, pong_.data(), pong_.size());
        pongDue_ = false;
        continue;
      }
      if (!out_.empty()) {
        o = out_.front();
        o->started = true;
      }
    }
    if (!o) return ok();
    midMessage_ = true;
    auto done = sendSome(o->data, o->off);
    if (!done) return fail(done.error());
    if (!*done) {
      blocked = true;
      return ok();
    }
    midMessage_ = false;
    {
      std::lock_guard lk(mu_);
      o->done = true;
      outBytes_ -= o->data.size();
      if (!out_.empty() && out_.front() == o) out_.pop_front();
      if (o->spare && spareBytes_ + o->data.capacity() <= kSpareOut) {
        spareBytes_ += o->data.capacity();
        spare_.push_back(std::move(o->data));
      }
    }
    outCv_.notify_all();
  }
}

Status WebSocket::controlFrame(uint8_t op) {
  if (op == kWsPing) {
    std::lock_guard lk(mu_);
    pong_ = ctl_;
    pongDue_ = true;
    return ok();
  }
  if (op != kWsClose) return ok();
  int code = 1005;
  if (ctl_.size() >= 2) code = (static_cast<uint8_t>(ctl_[0]) << 8) | static_cast<uint8_t>(ctl_[1]);
  peerCode_ = code;
  {
    std::lock_guard lk(mu_);
    // The answer to the peer's close echoes its code.
    if (closeCode_ == 0 && !closed_) closeCode_ = code == 1005 ? kCloseNormal : code;
  }
  return fail(Error::wrap(fmt::format("websocket: closed by peer ({})", code), errEOF, ErrorKind::Conn));
}

Status WebSocket::admit(uint64_t n) {
  if (discard_ || cur_.size() + n <= limit_.load()) return ok();
  std::lock_guard lk(mu_);
  closeCode_ = kCloseTooBig;
  return fail(errMessageTooBig);
}

void WebSocket::messageDone() {
  inMsg_ = false;
  std::string next;
  {
    std::lock_guard lk(mu_);
    if (!discard_) {
      inBytes_ += cur_.size();
      in_.push_back(WsMessage{curType_, std::move(cur_)});
    }
    // A fresh megabyte per message costs a page fault every 4 KiB.
    if (!inSpare_.empty()) {
      inSpareBytes_ -= inSpare_.back().capacity();
      next = std::move(inSpare_.back());
      inSpare_.pop_back();
    }
  }
  if (!discard_) inCv_.notify_all();
  cur_ = std::move(next);
}

bool WebSocket::readerFull() {
  if (discard_) return Clock::now() >= drainUntil_;
  std::lock_guard lk(mu_);
  return inBytes_ >= kInHigh;
}

Status WebSocket::pumpRecv() {
  if (raw_) return pumpRaw();
  CURL* h = static_cast<CURL*>(h_);
  if (!rb_) rb_ = std::make_unique<char[]>(kRecvBuf);
  for (;;) {
    if (readerFull()) return ok();
    size_t n = 0;
    const curl_ws_frame* meta = nullptr;
    CURLcode rc = curl_ws_recv(h, rb_.get(), kRecvBuf, &n, &meta);
    if (rc == CURLE_AGAIN) {
      // libcurl's buffer is empty and its decoder is inside a payload whose
      // length it told us: from here on the frames are ours to read.
      if (lastLeft_ > 0) {
        raw_ = true;
        left_ = lastLeft_;
        if (lastFlags_ & CURLWS_CLOSE) op_ = kWsClose;
        else if (lastFlags_ & CURLWS_PING) op_ = kWsPing;
        else if (lastFlags_ & CURLWS_PONG) op_ = kWsPong;
        else op_ = kWsCont;
        fin_ = !(lastFlags_ & CURLWS_CONT);
        return pumpRaw();
      }
      return ok();
    }
    if (rc == CURLE_GOT_NOTHING) return fail(connLost("connection ended without a close frame"));
    if (rc != CURLE_OK || !meta) return fail(connLost(curl_easy_strerror(rc)));
    int fl = meta->flags;
    lastFlags_ = fl;
    lastLeft_ = static_cast<uint64_t>(meta->bytesleft);
    bool last = meta->bytesleft == 0;
    if (fl & (CURLWS_CLOSE | CURLWS_PING | CURLWS_PONG)) {
      if (meta->offset == 0) ctl_.clear();
      ctl_.append(rb_.get(), n);
      if (!last) continue;
      QM_TRY(controlFrame(fl & CURLWS_CLOSE ? kWsClose : fl & CURLWS_PING ? kWsPing : kWsPong));
      continue;
    }
    if (!(fl & (CURLWS_TEXT | CURLWS_BINARY))) continue;
    if (!inMsg_) {
      inMsg_ = true;
      cur_.clear();
      curType_ = (fl & CURLWS_BINARY) ? MsgType::Binary : MsgType::Text;
    }
    QM_TRY(admit(n + lastLeft_));
    if (!discard_) cur_.append(rb_.get(), n);
    if (last && !(fl & CURLWS_CONT)) messageDone();
  }
}

Result<bool> WebSocket::recvInto(char* buf, size_t n, size_t& got) {
  got = 0;
  CURLcode rc = curl_easy_recv(static_cast<CURL*>(h_), buf, n, &got);
  if (rc == CURLE_AGAIN) return false;
  if (rc != CURLE_OK) return fail(connLost(curl_easy_strerror(rc)));
  if (got == 0) return fail(connLost("connection ended without a close frame"));
  return true;
}

Status WebSocket::frameDone() {
  if (op_ != kWsCont) return controlFrame(op_);
  if (fin_) messageDone();
  return ok();
}

Status WebSocket::pumpRaw() {
  auto bad = [](std::string_view why) { return fail(connLost(fmt::format("protocol error: {}", why))); };
  for (;;) {
    if (readerFull()) return ok();
    size_t avail = rlen_ - rpos_;
    if (left_ > 0) {
      bool data = op_ == kWsCont;
      if (avail == 0 && data && !discard_ && left_ >= kDirectRecv) {
        // A big payload goes from the connection straight into its message.
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kRecvBuf * 4));
        size_t old = cur_.size(), got = 0;
        Result<bool> r = false;
        cur_.resize_and_overwrite(old + want, [&](char* d, size_t) {
          r = recvInto(d + old, want, got);
          return old + (r && *r ? got : 0);
        });
        if (!r) return fail(r.error());
        if (!*r) return ok();
        left_ -= got;
        if (left_ == 0) QM_TRY(frameDone());
        continue;
      }
      if (avail == 0) {
        size_t got = 0;
        auto r = recvInto(rb_.get(), kRecvBuf, got);
        if (!r) return fail(r.error());
        if (!*r) return ok();
        rpos_ = 0;
        rlen_ = got;
        continue;
      }
      size_t k = static_cast<size_t>(std::min<uint64_t>(left_, avail));
      if (!data) ctl_.append(rb_.get() + rpos_, k);
      else if (!discard_) cur_.append(rb_.get() + rpos_, k);
      rpos_ += k;
      left_ -= k;
      if (left_ == 0) QM_TRY(frameDone());
      continue;
    }
    // A frame header: 2 bytes, then 2 or 8 of length (a server never masks).
    auto* u = reinterpret_cast<const uint8_t*>(rb_.get() + rpos_);
    size_t need = avail < 2 ? 2 : 2 + ((u[1] & 0x7f) == 126 ? 2 : (u[1] & 0x7f) == 127 ? 8 : 0);
    if (avail < need) {
      std::memmove(rb_.get(), rb_.get() + rpos_, avail);
      rpos_ = 0;
      rlen_ = avail;
      // After a big frame, read little more than the next header, so that its
      // payload too goes straight into the message.
      size_t want = lastBig_ ? kMaxHead - avail : kRecvBuf - rlen_;
      size_t got = 0;
      auto r = recvInto(rb_.get() + rlen_, want, got);
      if (!r) return fail(r.error());
      if (!*r) return ok();
      rlen_ += got;
      continue;
    }
    bool fin = u[0] & 0x80;
    uint8_t op = u[0] & 0x0f;
    if (u[0] & 0x70) return bad("reserved bits set");
    if (u[1] & 0x80) return bad("masked frame from the server");
    uint64_t len = u[1] & 0x7f;
    if (len == 126) {
      len = (uint64_t(u[2]) << 8) | u[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | u[2 + i];
      if (len >> 63) return bad("frame length out of range");
    }
    rpos_ += need;
    switch (op) {
      case kWsText:
      case kWsBinary:
        if (inMsg_) return bad("a new message inside a fragmented one");
        inMsg_ = true;
        cur_.clear();
        curType_ = op == kWsBinary ? MsgType::Binary : MsgType::Text;
        [[fallthrough]];
      case kWsCont:
        if (!inMsg_) return bad("continuation without a message");
        // Known before the check, so that a closing drain skips the payload.
        op_ = kWsCont;
        fin_ = fin;
        left_ = len;
        QM_TRY(admit(len));
        if (!discard_) cur_.reserve(cur_.size() + static_cast<size_t>(len));
        lastBig_ = len >= kDirectRecv;
        break;
      case kWsClose:
      case kWsPing:
      case kWsPong:
        if (!fin || len > 125) return bad("bad control frame");
        ctl_.clear();
        op_ = op;
        break;
      default:
        return bad("unknown opcode");
    }
    fin_ = fin;
    left_ = len;
    if (left_ == 0) QM_TRY(frameDone());
  }
}

void WebSocket::finish(const Error& inErr, const Error& outErr) {
  {
    std::lock_guard lk(mu_);
    if (!inErr_) inErr_ = inErr;
    if (!outErr_) outErr_ = outErr;
    for (auto& o : out_) {
      o->done = true;
      o->err = *outErr_;
    }
    out_.clear();
    outBytes_ = 0;
    ending_ = true;
  }
  inCv_.notify_all();
  outCv_.notify_all();
}

void WebSocket::ioLoop() {
  Error inErr = connLost("connection dropped"), outErr = inErr;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (ending_) break;
    }
    bool blocked = false;
    if (auto s = pumpSends(blocked); !s) {
      inErr = outErr = s.error();
      break;
    }
    bool paused;
    if (auto s = pumpRecv(); !s) {
      inErr = s.error();
      outErr = s.error().is(errMessageTooBig) ? s.error() : connLost("closed by peer");
      break;
    }
    {
      std::lock_guard lk(mu_);
      paused = inBytes_ >= kInHigh;
      if (ending_) break;
      // Written while we sent: go round again rather than sleep.
      if (!blocked && !out_.empty()) continue;
      ioIdle_ = true;
    }
    pollfd fds[2] = {{fd_, static_cast<short>((paused ? 0 : POLLIN) | (blocked ? POLLOUT : 0)), 0},
                     {wake_, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    {
      std::lock_guard lk(mu_);
      ioIdle_ = false;
    }
    if (pr < 0 && errno != EINTR) {
      inErr = outErr = errnoError("websocket: poll");
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
    }
    if (fds[0].revents & (POLLERR | POLLHUP) && !(fds[0].revents & POLLIN)) {
      inErr = outErr = connLost("connection lost");
      break;
    }
  }
  int code;
  bool closedHere;
  {
    std::lock_guard lk(mu_);
    code = closeCode_;
    closedHere = closed_;
  }
  if (closedHere) {
    inErr = errClosed;
    outErr = errClosed;
  }
  // A close (not an abort) sends what writes already handed over first.
  if (closedHere && code != 0) {
    auto until = Clock::now() + kCloseGrace;
    for (;;) {
      bool blocked = false;
      if (!pumpSends(blocked) || !blocked || Clock::now() >= until) break;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }
  finish(inErr, outErr);
  // The close frame goes out only between messages, within a short grace.
  if (code != 0 && !midMessage_ && !closeSent_) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    // A control frame part way out is finished first, and a ping that came
    // before the peer's close is still answered.
    std::string pending = ctlWire_.substr(ctlOff_);
    {
      std::lock_guard lk(mu_);
      if (pongDue_) pending += clientFrame(kWsPong, pong_.data(), pong_.size());
      pongDue_ = false;
    }
    ctlWire_ = pending + clientFrame(kWsClose, payload, sizeof payload);
    ctlOff_ = 0;
    auto until = Clock::now() + kCloseGrace;
    while (Clock::now() < until) {
      auto done = sendSome(ctlWire_, ctlOff_);
      if (!done || *done) break;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    closeSent_ = true;
    // Read on, discarding, until the peer's close or the grace's end: a socket
    // closed with unread bytes resets the connection, and the peer may lose
    // our close frame (and its code) with it.
    discard_ = true;
    drainUntil_ = until;
    while (peerCode_.load() == 0 && Clock::now() < until) {
      if (!pumpRecv()) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 50)));
    }
  }
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- callers' side ----

Result<WsMessage> WebSocket::readMessage() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return fail(errClosed);
    if (readDl_ && Clock::now() >= *readDl_) return fail(errTimeout);
    if (!in_.empty()) {
      WsMessage m = std::move(in_.front());
      in_.pop_front();
      bool wasHigh = inBytes_ >= kInHigh;
      inBytes_ -= m.data.size();
      if (wasHigh && inBytes_ < kInHigh) wake();
      return m;
    }
    if (inErr_) return fail(*inErr_);
    if (readDl_)
      inCv_.wait_until(lk, *readDl_);
    else
      inCv_.wait(lk);
  }
}

void WebSocket::handOver(std::unique_lock<std::mutex>& lk, const std::vector<std::shared_ptr<Out>>& msgs) {
  for (const auto& m : msgs) {
    out_.push_back(m);
    outBytes_ += m->data.size();
  }
  bool idle = ioIdle_;
  lk.unlock();
  if (idle) wake();
}

Status WebSocket::enqueue(std::vector<std::shared_ptr<Out>> msgs, Deadline dl) {
  if (msgs.empty()) return ok();
  std::unique_lock lk(mu_);
  if (closed_) return fail(errClosed);
  if (outErr_) return fail(*outErr_);
  handOver(lk, msgs);
  lk.lock();
  auto& last = msgs.back();
  for (;;) {
    if (last->done) {
      for (auto& m : msgs)
        if (m->err) return fail(*m->err);
      return ok();
    }
    Deadline eff = writeDl_;
    if (dl && (!eff || *dl < *eff)) eff = dl;
    if (closed_) {
      // The I/O thread fails what is queued; a close ends waits at once.
      return fail(errClosed);
    }
    if (eff && Clock::now() >= *eff) {
      bool started = false;
      for (auto& m : msgs) started = started || m->started;
      if (!started) {
        std::erase_if(out_, [&](const std::shared_ptr<Out>& o) {
          bool ours = std::find(msgs.begin(), msgs.end(), o) != msgs.end();
          if (ours) outBytes_ -= o->data.size();
          return ours;
        });
      } else if (!last->done) {
        // Half a message is on the wire: nothing can follow it.
        if (!outErr_) outErr_ = Error("websocket: a write timed out part way", ErrorKind::Conn);
        ending_ = true;
        lk.unlock();
        wake();
      }
      return fail(errTimeout);
    }
    if (eff)
      outCv_.wait_until(lk, *eff);
    else
      outCv_.wait(lk);
  }
}

Status WebSocket::writeMessage(MsgType t, std::string_view data, Deadline dl) {
  auto o = std::make_shared<Out>();
  o->data = clientFrame(t == MsgType::Binary ? kWsBinary : kWsText, data.data(), data.size());
  return enqueue({o}, dl);
}

Result<size_t> WebSocket::read(void* buf, size_t n) {
  if (n == 0) return 0;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail(errClosed);
      if (readDl_ && Clock::now() >= *readDl_) return fail(errTimeout);
      if (roff_ < rbuf_.size()) {
        size_t k = std::min(n, rbuf_.size() - roff_);
        std::memcpy(buf, rbuf_.data() + roff_, k);
        roff_ += k;
        return k;
      }
      if (rEOF_) return fail(errEOF);
    }
    auto m = readMessage();
    if (!m) return fail(m.error());
    if (m->type != MsgType::Binary)
      return fail(Error("websocket: unexpected text message on a byte stream", ErrorKind::InvalidInput));
    std::lock_guard lk(mu_);
    if (m->data.empty()) {
      rEOF_ = true;
      continue;
    }
    if (rbuf_.capacity() >= kDirectRecv && inSpareBytes_ + rbuf_.capacity() <= kSpareIn) {
      inSpareBytes_ += rbuf_.capacity();
      inSpare_.push_back(std::move(rbuf_));
    }
    rbuf_ = std::move(m->data);
    roff_ = 0;
  }
}

Status WebSocket::write(const void* buf, size_t n) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return fail(errClosed);
    if (wClosed_) return fail(Error("websocket: write after closeWrite", ErrorKind::Closed));
  }
  std::vector<std::shared_ptr<Out>> msgs;
  const char* p = static_cast<const char*>(buf);
  for (size_t off = 0; off < n; off += kChunk) {
    auto o = std::make_shared<Out>();
    o->spare = true;
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        spareBytes_ -= spare_.back().capacity();
        o->data = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    clientFrameInto(o->data, kWsBinary, p + off, std::min(kChunk, n - off));
    msgs.push_back(std::move(o));
  }
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return fail(errClosed);
    // A queued frame that failed fails the writes after it.
    if (outErr_) return fail(*outErr_);
    if (outBytes_ < kOutHigh) break;
    if (writeDl_ && Clock::now() >= *writeDl_) return fail(errTimeout);
    if (writeDl_)
      outCv_.wait_until(lk, *writeDl_);
    else
      outCv_.wait(lk);
  }
  handOver(lk, msgs);
  return ok();
}

Status WebSocket::closeWrite() {
  {
    std::lock_guard lk(mu_);
    if (wClosed_) return ok();
    wClosed_ = true;
  }
  return writeMessage(MsgType::Binary, {});
}

void WebSocket::setReadDeadline(Deadline d) {
  {
    std::lock_guard lk(mu_);
    readDl_ = d;
  }
  inCv_.notify_all();
}

void WebSocket::setWriteDeadline(Deadline d) {
  {
    std::lock_guard lk(mu_);
    writeDl_ = d;
  }
  outCv_.notify_all();
}

}  // namespace qm::http
