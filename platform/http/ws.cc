#include "platform/http/ws.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/spawn.h"
#include "platform/http/http.h"

namespace qm::http {

const Error& errMessageTooBig = Error::fixed("websocket: message too big", ErrorKind::Conn);

namespace {

// Messages a writer hands over in one go are cut to this size, so a Conn
// write of any length fits every relay's message limit.
constexpr size_t kChunk = 256 << 10;
// Received bytes held for a slow reader before the socket is left unread.
constexpr size_t kInHigh = 4 << 20;
// How long a closing socket may take to get its close frame out.
constexpr auto kCloseGrace = 1s;

Error connLost(std::string_view why) {
  return Error::wrap(fmt::format("websocket: {}", why), errEOF, ErrorKind::Conn);
}

}  // namespace

struct WebSocket::Out {
  unsigned flags;
  std::string data;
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
  // Past the upgrade the calls are ours to time.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);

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

Status WebSocket::sendControl(unsigned flags, const std::string& payload) {
  CURL* h = static_cast<CURL*>(h_);
  size_t sent = 0;
  CURLcode rc = curl_ws_send(h, payload.data(), payload.size(), &sent, 0, flags);
  if (rc == CURLE_AGAIN) return fail(errTimeout);
  if (rc != CURLE_OK) return fail(connLost(curl_easy_strerror(rc)));
  return ok();
}

Status WebSocket::pumpSends(bool& blocked) {
  CURL* h = static_cast<CURL*>(h_);
  blocked = false;
  for (;;) {
    std::shared_ptr<Out> o;
    bool pong = false;
    std::string pongData;
    {
      std::lock_guard lk(mu_);
      if (!midMessage_ && pongDue_) {
        pong = true;
        pongData = pong_;
      } else if (!out_.empty()) {
        o = out_.front();
        o->started = true;
      }
    }
    if (pong) {
      auto s = sendControl(CURLWS_PONG, pongData);
      if (!s) {
        if (s.error().is(errTimeout)) {
          blocked = true;
          return ok();
        }
        return s;
      }
      std::lock_guard lk(mu_);
      if (pong_ == pongData) pongDue_ = false;
      continue;
    }
    if (!o) return ok();
    while (o->off < o->data.size() || (o->data.empty() && !o->done)) {
      size_t sent = 0;
      midMessage_ = true;
      CURLcode rc = curl_ws_send(h, o->data.data() + o->off, o->data.size() - o->off, &sent, 0, o->flags);
      if (rc == CURLE_AGAIN || (rc == CURLE_OK && sent == 0 && !o->data.empty())) {
        blocked = true;
        return ok();
      }
      if (rc != CURLE_OK) return fail(connLost(curl_easy_strerror(rc)));
      o->off += sent;
      if (o->data.empty()) break;
    }
    midMessage_ = false;
    {
      std::lock_guard lk(mu_);
      o->done = true;
      if (!out_.empty() && out_.front() == o) out_.pop_front();
    }
    outCv_.notify_all();
  }
}

Status WebSocket::pumpRecv() {
  CURL* h = static_cast<CURL*>(h_);
  char buf[64 << 10];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (inBytes_ >= kInHigh) return ok();
    }
    size_t n = 0;
    const curl_ws_frame* meta = nullptr;
    CURLcode rc = curl_ws_recv(h, buf, sizeof buf, &n, &meta);
    if (rc == CURLE_AGAIN) return ok();
    if (rc == CURLE_GOT_NOTHING) return fail(connLost("connection ended without a close frame"));
    if (rc != CURLE_OK || !meta) return fail(connLost(curl_easy_strerror(rc)));
    int fl = meta->flags;
    bool last = meta->bytesleft == 0;
    if (fl & (CURLWS_CLOSE | CURLWS_PING)) {
      if (meta->offset == 0) ctl_.clear();
      ctl_.append(buf, n);
      if (!last) continue;
      if (fl & CURLWS_PING) {
        std::lock_guard lk(mu_);
        pong_ = ctl_;
        pongDue_ = true;
        continue;
      }
      int code = 1005;
      if (ctl_.size() >= 2)
        code = (static_cast<uint8_t>(ctl_[0]) << 8) | static_cast<uint8_t>(ctl_[1]);
      peerCode_ = code;
      {
        std::lock_guard lk(mu_);
        // The answer to the peer's close echoes its code.
        if (closeCode_ == 0 && !closed_) closeCode_ = code == 1005 ? kCloseNormal : code;
      }
      return fail(Error::wrap(fmt::format("websocket: closed by peer ({})", code), errEOF,
                              ErrorKind::Conn));
    }
    if (fl & CURLWS_PONG) continue;
    if (!(fl & (CURLWS_TEXT | CURLWS_BINARY))) continue;
    if (!inMsg_) {
      inMsg_ = true;
      cur_.clear();
      curType_ = (fl & CURLWS_BINARY) ? MsgType::Binary : MsgType::Text;
    }
    size_t lim = limit_.load();
    if (cur_.size() + n + static_cast<size_t>(meta->bytesleft) > lim) {
      std::lock_guard lk(mu_);
      closeCode_ = kCloseTooBig;
      return fail(errMessageTooBig);
    }
    cur_.append(buf, n);
    if (last && !(fl & CURLWS_CONT)) {
      inMsg_ = false;
      {
        std::lock_guard lk(mu_);
        inBytes_ += cur_.size();
        in_.push_back(WsMessage{curType_, std::move(cur_)});
      }
      cur_.clear();
      inCv_.notify_all();
    }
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
    }
    pollfd fds[2] = {{fd_, static_cast<short>((paused ? 0 : POLLIN) | (blocked ? POLLOUT : 0)), 0},
                     {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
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
  finish(inErr, outErr);
  // The close frame goes out only between messages, within a short grace.
  if (code != 0 && !midMessage_ && !closeSent_) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    auto until = Clock::now() + kCloseGrace;
    while (Clock::now() < until) {
      auto s = sendControl(CURLWS_CLOSE, payload);
      if (s || !s.error().is(errTimeout)) break;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    closeSent_ = true;
    // Read on, discarding, until the peer's close or the grace's end: a socket
    // closed with unread bytes resets the connection, and the peer may lose
    // our close frame (and its code) with it.
    CURL* h = static_cast<CURL*>(h_);
    char buf[16 << 10];
    while (peerCode_.load() == 0 && Clock::now() < until) {
      size_t n = 0;
      const curl_ws_frame* meta = nullptr;
      CURLcode rc = curl_ws_recv(h, buf, sizeof buf, &n, &meta);
      if (rc == CURLE_AGAIN) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 50)));
        continue;
      }
      if (rc != CURLE_OK || !meta) break;
      if ((meta->flags & CURLWS_CLOSE) && meta->bytesleft == 0) break;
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

Status WebSocket::enqueue(std::vector<std::shared_ptr<Out>> msgs, Deadline dl) {
  if (msgs.empty()) return ok();
  std::unique_lock lk(mu_);
  if (closed_) return fail(errClosed);
  if (outErr_) return fail(*outErr_);
  for (auto& m : msgs) out_.push_back(m);
  lk.unlock();
  wake();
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
          return std::find(msgs.begin(), msgs.end(), o) != msgs.end();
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
  o->flags = t == MsgType::Binary ? CURLWS_BINARY : CURLWS_TEXT;
  o->data.assign(data);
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
    o->flags = CURLWS_BINARY;
    o->data.assign(p + off, std::min(kChunk, n - off));
    msgs.push_back(std::move(o));
  }
  return enqueue(std::move(msgs), std::nullopt);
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
