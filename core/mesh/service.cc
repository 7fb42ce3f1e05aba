/*
 * Keeps the device signed in to the mesh service over a WebSocket and reconnects after failures.
 * The run loop calls session repeatedly; session dials, signs the challenge, publishes the socket
 * and passes readable messages to handle until something fails. Request runs on other threads and
 * leaves a Waiter under a rid, which handle or the end of the session wakes. mu_ guards the shared
 * session state, and a Waiter's own mutex is taken after mu_ where both are held. Close cancels
 * the shared context, closes the socket and joins the tasks.
 */
#include "core/mesh/service.h"

#include "core/mesh/relay.h"

#include "platform/base/log.h"
#include "platform/base/spawn.h"
#include "platform/crypto/crypto.h"

// The built-in mesh service base URL; a build setting, empty by default.
#ifndef QM_MESH_URL
#define QM_MESH_URL ""
#endif

namespace qm::mesh {

const Error& errRemoved = Error::fixed("this device was removed from the account");
const Error& errNotConnected = Error::fixed("not connected to the service", ErrorKind::Conn);

namespace {
const Error& errNoService =
    Error::fixed("No Quillmere service is set up. Start Quillmere with --service.");
}

std::string defaultBase() { return QM_MESH_URL; }

std::shared_ptr<Service> Service::start(std::shared_ptr<Engine> e, std::string base, ServiceOptions opt) {
  if (base.empty()) base = defaultBase();
  // The account ID is read once and stays fixed, so a session for another account needs a new
  // Service.
  std::string account = e->withConfig([](Config& c) { return c.Account ? c.Account->ID : std::string(); });
  std::shared_ptr<Service> s(new Service(std::move(e), trimBase(base), std::move(account), std::move(opt)));
  // The task holds a weak pointer until it begins, so a Service dropped before then can be
  // destroyed and run is not called.
  std::weak_ptr<Service> w = s;
  s->tasks_.spawn("mesh-service", [w] {
    if (auto self = w.lock()) self->run();
  });
  return s;
}

Service::Service(std::shared_ptr<Engine> e, std::string base, std::string account, ServiceOptions opt)
    : e_(std::move(e)),
      base_(std::move(base)),
      account_(std::move(account)),
      opt_(std::move(opt)),
      cancel_(Context::background().withCancel()) {}

// The run loop holds a reference while it runs, so it may drop the last one:
// the group then leaves that thread to end by itself.
Service::~Service() {
  cancel_.cancel();
  tasks_.stopAndJoin();
}

void Service::Close() {
  // Cancelling comes before looking at cur_. session tests cancel_ under mu_ before it stores
  // cur_, so either the socket is found here or session sees the cancellation and closes the
  // socket itself.
  cancel_.cancel();
  std::shared_ptr<http::WebSocket> ws;
  {
    std::lock_guard lk(mu_);
    ws = cur_;
  }
  if (ws) ws->closeWith(http::kCloseNormal);
  // Nothing of the session runs once Close returns (from the loop itself it
  // cannot wait for itself, and need not).
  tasks_.stopAndJoin();
}

bool Service::spawnTask(std::string name, std::function<void(const Context& ctx)> fn) {
  return tasks_.spawn(std::move(name), [fn = std::move(fn), ctx = cancel_] { fn(ctx); });
}

bool Service::wait(Duration timeout) { return done_.waitFor(timeout); }

std::pair<bool, std::string> Service::Connected() {
  std::lock_guard lk(mu_);
  return {connected_, lastErr_};
}

uint64_t Service::generation() {
  std::lock_guard lk(mu_);
  return gen_;
}

void Service::run() {
  auto self = shared_from_this();
  const Duration unit = opt_.timings.backoffUnit;
  Duration delay = unit;
  while (!cancel_.done()) {
    TimePoint began = Clock::now();
    Status r = session();
    {
      std::lock_guard lk(mu_);
      connected_ = false;
      if (!r) lastErr_ = r.error().message();
    }
    // Another Service may have become the hub in the meantime, and its session must stay attached.
    if (e_->getHub().get() == this) e_->setHub(nullptr);
    auto devs = e_->Devices();
    bool any = false;
    // The exchange returns the old flag while clearing it, and |= does not short-circuit, so every
    // device is marked offline. The list is written back only when a flag changed.
    for (auto& d : devs) any |= std::exchange(d.Online, false);
    if (any) e_->SetDevices(devs);
    e_->update();
    if ((!r && r.error().is(errRemoved)) || cancel_.done()) break;
    if (!r) log::info("service: {}", r.error().message());
    // The time counts from before the dial. By default the dial and handshake limits, 20 s each,
    // together stay below the 60 s needed to reset the delay.
    if (Clock::now() - began > opt_.timings.stable) delay = unit;
    if (opt_.onBackoff) opt_.onBackoff(delay);
    if (cancel_.waitFor(delay)) break;
    // With a unit of 1 s the waits are 1, 2, 4 and so on to 64, then 128 s, where doubling stops
    // because 128 is not below 120.
    if (delay < 120 * unit) delay *= 2;
  }
  done_.fire();
  // Nothing of the engine is held once the loop has ended.
  e_.reset();
}

Status Service::writeText(const std::shared_ptr<http::WebSocket>& ws, const std::string& text, Deadline dl) {
  return ws->writeMessage(http::MsgType::Text, text, dl);
}

void Service::removed() {
  // A Service closed meanwhile (sign-out) must not mark anything.
  if (!cancel_.done()) e_->markRemoved();
}

// The caller holds mu_, and the waiters' mutexes are taken under it, so no code may take mu_ while
// holding a Waiter's mutex. Setting gone under the Waiter's mutex keeps a Request that is about to
// sleep from missing the wake-up.
void Service::endSessionLocked() {
  ws_.reset();
  cur_.reset();
  connected_ = false;
  for (auto& [_, w] : waiters_) {
    std::lock_guard wl(w->mu);
    w->gone = true;
    w->cv.notify_all();
  }
  waiters_.clear();
}

Status Service::session() {
  if (base_.empty()) return fail(errNoService);
  const auto& tm = opt_.timings;
  std::string me = e_->ID();
  std::string url = connectURL(base_, account_, me);
  int status = 0;
  http::WsOptions wo;
  wo.dialLimit = tm.dial;
  wo.maxMessage = 1 << 20;
  auto dialed = http::WebSocket::dial(cancel_, url, wo, &status);
  if (!dialed) {
    if (status == 403) {
      removed();
      return fail(errRemoved);
    }
    return fail(dialed.error());
  }
  std::shared_ptr<http::WebSocket> ws(std::move(*dialed));
  ws->setReadLimit(1 << 20);
  {
    std::lock_guard lk(mu_);
    if (cancel_.done()) {
      ws->closeWith(http::kCloseNormal);
      return fail(errCanceled);
    }
    cur_ = ws;
  }
  // Whatever ends the session closes the socket at once and fails the waiters.
  Context sess = cancel_.withCancel();
  // Declared before cleanup, which refers to it and is destroyed first. Destroying a thread that
  // is still joinable would terminate the program.
  std::thread keepAlive;
  struct Cleanup {
    Service* s;
    std::shared_ptr<http::WebSocket> ws;
    Context sess;
    std::thread& ka;
    ~Cleanup() {
      // This must precede the join: the keep-alive thread leaves its loop only when sess ends or a
      // ping fails.
      sess.cancel();
      ws->closeWith(http::kCloseNormal);
      if (ka.joinable()) ka.join();
      std::lock_guard lk(s->mu_);
      s->endSessionLocked();
    }
  } cleanup{this, ws, sess, keepAlive};

  // One deadline covers the challenge, the signed answer and the wait for "ready", so the steps
  // share the 20 s.
  TimePoint hsEnd = Clock::now() + tm.handshake;
  ws->setReadDeadline(hsEnd);
  auto readMsg = [&]() -> Result<svcMsg> {
    for (;;) {
      auto m = ws->readMessage();
      if (!m) return fail(m.error());
      if (m->type == http::MsgType::Text && m->data == "pong") continue;
      if (m->type != http::MsgType::Text) return fail("binary message from the service", ErrorKind::InvalidInput);
      return svcMsg::parse(m->data);
    }
  };
  auto first = readMsg();
  if (!first) return fail(first.error());
  if (first->t == "removed") {
    removed();
    return fail(errRemoved);
  }
  // With an empty nonce the signed text would be the same for every session of this device and
  // account, so it is refused.
  if (first->t != "challenge" || first->nonce.empty()) return fail(fmt::format("unexpected \"{}\"", first->t));
  auto sig = e_->identity().Sign(authPayload(first->nonce, account_, me));
  svcMsg auth;
  auth.t = "auth";
  auth.sig = crypto::base64Encode(crypto::bytesView(sig), crypto::Base64::RawUrl);
  QM_TRY(writeText(ws, auth.encode(), hsEnd));
  auto ans = readMsg();
  if (!ans) return fail(ans.error());
  if (ans->t == "removed") {
    removed();
    return fail(errRemoved);
  }
  if (ans->t != "ready") return fail("sign-in to the service failed: " + ans->err);

  {
    // ws_ is set only now, so Send and Request fail with errNotConnected during the handshake
    // although cur_ already holds the socket.
    std::lock_guard lk(mu_);
    if (cancel_.done()) return fail(errCanceled);
    ws_ = ws;
    connected_ = true;
    lastErr_.clear();
    ++gen_;
  }
  e_->SetDevices(ans->devices);
  // The session fields and the device list are in place before the engine gets this hub, so a
  // caller that finds it can send at once.
  e_->setHub(shared_from_this());
  keepAlive = spawn("mesh-keepalive", [ws, sess, tm] {
    // waitFor returns true once sess ends; each false is one elapsed interval and one ping. A
    // failed ping ends only this thread, and the read loop finds the broken connection by its own
    // error or deadline.
    while (!sess.waitFor(tm.keepAlive))
      if (!ws->writeMessage(http::MsgType::Text, "ping", Clock::now() + tm.write)) return;
  });

  for (;;) {
    // Renewed before every read, so any message, a "pong" included, extends the session. By
    // default pings at 25 and 50 s fit into the 60 s allowed.
    ws->setReadDeadline(Clock::now() + tm.idle);
    auto raw = ws->readMessage();
    if (!raw) return fail(raw.error());
    if (raw->type == http::MsgType::Text && raw->data == "pong") continue;
    auto m = raw->type == http::MsgType::Text ? svcMsg::parse(raw->data)
                                              : Result<svcMsg>(fail("binary message", ErrorKind::InvalidInput));
    // Once the session is ready an unreadable message is skipped, whereas during the handshake it
    // ends the session.
    if (!m) {
      if (log::debugEnabled())
        log::debug("service: unreadable message ({} bytes): {}", raw->data.size(), m.error().message());
      continue;
    }
    if (log::debugEnabled()) log::debug("service <- {} from {} ({} bytes)", m->t, m->from, raw->data.size());
    QM_TRY(handle(*m));
  }
}

// Runs on the run loop's thread between reads, so a slow callback delays the next message. An
// error returned here ends the session; unknown types are ignored.
Status Service::handle(const svcMsg& m) {
  if (m.t == "removed") {
    removed();
    return fail(errRemoved);
  }
  if (m.t == "devices") {
    if (m.hasDevices) e_->SetDevices(m.devices);
  } else if (m.t == "signal") {
    if (m.from.empty() || m.data.empty()) return ok();
    if (opt_.onSignal)
      opt_.onSignal(m.from, m.data);
    else
      e_->onSignal(m.from, m.data);
  } else if (m.t == "relay") {
    if (opt_.onRelay)
      opt_.onRelay(m);
    else
      onServiceRelay(e_, *this, m.from, m.id, m.token);
  } else if (m.t == "reply") {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mu_);
      auto it = waiters_.find(m.rid);
      if (it == waiters_.end()) return ok();
      // The shared pointer keeps the Waiter valid after mu_ is released, even if its Request has
      // given up. With the entry erased, a second reply with the same rid finds nothing.
      w = it->second;
      waiters_.erase(it);
    }
    std::lock_guard wl(w->mu);
    w->reply = m;
    w->cv.notify_all();
  }
  return ok();
}

qm::Status Service::Send(const std::string& to, const std::string& data) {
  std::shared_ptr<http::WebSocket> ws;
  {
    std::lock_guard lk(mu_);
    if (!connected_ || !ws_) return fail(errNotConnected);
    ws = ws_;
  }
  QM_TRY(checkDepth(data));
  if (!parseOJson(data)) return fail("signal data is not JSON", ErrorKind::InvalidInput);
  svcMsg m;
  m.t = "signal";
  m.to = to;
  m.data = data;
  return writeText(ws, m.encode(), Clock::now() + opt_.timings.write);
}

Result<svcMsg> Service::Request(const Context& ctx, svcMsg m) {
  auto w = std::make_shared<Waiter>();
  std::shared_ptr<http::WebSocket> ws;
  {
    // The waiter is registered before the message is written, or a fast reply would find no entry
    // and be dropped. Doing it under the same lock as the connection check means a session ending
    // afterwards finds this waiter and wakes it.
    std::lock_guard lk(mu_);
    if (!connected_ || !ws_) return fail(errNotConnected);
    ws = ws_;
    m.rid = std::to_string(++rid_);
    waiters_[m.rid] = w;
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    waiters_.erase(m.rid);
  };
  if (auto r = writeText(ws, m.encode(), ctx.deadline()); !r) {
    forget();
    return fail(r.error());
  }
  // Locking the Waiter before notifying prevents a lost wake-up when ctx ends between the test of
  // the condition and the sleep. The wait has no timeout of its own, so this is what ends it on a
  // deadline or cancellation.
  uint64_t tok = ctx.onDone([w] {
    std::lock_guard wl(w->mu);
    w->cv.notify_all();
  });
  std::optional<svcMsg> reply;
  bool gone = false;
  {
    std::unique_lock wl(w->mu);
    w->cv.wait(wl, [&] { return w->reply.has_value() || w->gone || ctx.done(); });
    reply = std::move(w->reply);
    gone = w->gone;
  }
  ctx.removeOnDone(tok);
  // Harmless when the entry is already gone: rids count up, so this cannot erase another request's
  // entry.
  forget();
  // A reply is tested first, so it wins over a session end or a timeout that happened at the same
  // moment.
  if (reply) {
    if (reply->ok) return *reply;
    return fail(reply->err.empty() ? "the service refused the request" : reply->err);
  }
  if (gone) return fail(errNotConnected);
  return fail(ctx.err().error());
}

}  // namespace qm::mesh
