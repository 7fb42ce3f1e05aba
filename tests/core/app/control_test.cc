// The control channel against a real App: commands answered with the App's
// own texts, and clients that misbehave.
#include "core/app/control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/app/app.h"
#include "platform/base/file.h"
#include "tests/support/fixtures.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Drives the control socket of an App that lives in a sandbox directory, through the real client
// (controlCall) and through raw sockets for input that client would not send. The first test
// starts the App and finds the socket served by it. The other two leave the App unstarted and run
// their own ControlServer on it, because its limits have to be set before start().
struct ControlTest : ::testing::Test {
  test::Sandbox sb;
  std::string data = sb.sub("data");
  std::unique_ptr<App> app;

  void SetUp() override {
    AppOptions o;
    o.Service = "http://127.0.0.1:9";
    o.Engine.LANPort = -1;
    o.Engine.UDPPort = -1;
    o.Engine.NoLANBeacons = true;
    auto a = OpenApp(data, o);
    ASSERT_TRUE(a) << a.error().message();
    app = std::move(*a);
  }
  // Also runs after a test that has already stopped the App or never started it, so Stop() has to
  // bear both.
  void TearDown() override { app->Stop(); }

  Json call(const Json& req) {
    // An error here means no answer came at all. A refused command is still an answer, with "ok"
    // false and an "error" text.
    auto a = controlCall(data, req, 10s);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    return a ? *a : Json();
  }

  // A raw client: connected, nothing sent.
  int dial() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string p = joinPath(data, kControlSocket);
    // sa is zeroed, so the copied path ends in a NUL.
    std::memcpy(sa.sun_path, p.data(), p.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    return fd;
  }
  // Everything the server sends until it closes or timeout passes.
  static std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 50 ms so that the deadline is looked at again even when nothing
      // arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close; a reset counts as closed too.
      if (n <= 0) return got;
      got.append(buf, size_t(n));
    }
    // The marker lets a caller tell a timeout from a close, even when nothing was received.
    return got + "<still open>";
  }
};

TEST_F(ControlTest, CommandsAnswerWithTheAppsOwnResultsAndTexts) {
  ASSERT_TRUE(app->Start());
  struct stat st{};
  ASSERT_EQ(::stat(joinPath(data, kControlSocket).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Json s = call({{"cmd", "status"}});
  // The default is the failing value, so an answer without "ok" fails the check; the refusals
  // below use true for the same reason.
  ASSERT_TRUE(s.value("ok", false)) << s.dump();
  EXPECT_EQ(s["result"].value("device_id", ""), app->identity().ID);

  sb.write("Photos/a.jpg", "x");
  std::string dir = sb.sub("Photos");
  Json added = call({{"cmd", "folders.add"}, {"path", dir}, {"label", "Holiday"}});
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  auto folders = app->Snapshot().Folders;
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].Label, "Holiday");
  EXPECT_EQ(folders[0].Path, dir);

  // Refusals carry the App's own sentences, unchanged.
  for (const std::string& bad : {std::string("/"), data}) {
    Json r = call({{"cmd", "folders.add"}, {"path", bad}});
    EXPECT_FALSE(r.value("ok", true));
    // Compared with CheckFolder's own text, so rewording that sentence does not break the test,
    // but altering it on the way does.
    EXPECT_EQ(r.value("error", ""), app->CheckFolder(bad).Problem) << bad;
  }
  EXPECT_EQ(call({{"cmd", "folders.remove"}, {"id", "nope"}}).value("error", ""),
            "No synced folder has the ID \"nope\".");
  EXPECT_EQ(call({{"cmd", "frob"}}).value("error", ""), "Unknown command \"frob\".");

  Json removed = call({{"cmd", "folders.remove"}, {"id", folders[0].ID}});
  EXPECT_TRUE(removed.value("ok", false)) << removed.dump();
  EXPECT_TRUE(app->Snapshot().Folders.empty());
  EXPECT_TRUE(pathExists(joinPath(dir, "a.jpg"))) << "stopping a folder leaves its files";

  app->Stop();
  // With the socket gone the client has nobody to ask and words the error itself, naming the
  // directory it tried.
  auto gone = controlCall(data, {{"cmd", "status"}}, 2s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Quillmere is not running with the data directory " + data + ".");
  EXPECT_FALSE(pathExists(joinPath(data, kControlSocket)));
}

TEST_F(ControlTest, MisbehavingClientsGetAnErrorAndHoldUpNoOne) {
  ControlServer srv(*app);
  // Short enough to see idle connections dropped within the test.
  srv.idleLimit = 300ms;
  ASSERT_TRUE(srv.start());

  // Malformed, then a good request on the same connection.
  int fd = dial();
  // Both lines go out in one send: the server has to split them itself and keep the connection
  // after the bad one.
  std::string two = "{not json\n{\"cmd\":\"status\"}\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), ssize_t(two.size()));
  // Returns once the idle limit closes the connection, so got holds both answers.
  std::string got = readUntilClosed(fd, 2s);
  auto nl = got.find('\n');
  ASSERT_NE(nl, std::string::npos) << got;
  auto first = parseJson(got.substr(0, nl));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("error", ""), "The request is not a JSON object.");
  // The text between the two line ends: with them at 10 and 30 it starts at 11 and takes 30 - 10 -
  // 1 = 19 characters.
  auto second = parseJson(got.substr(nl + 1, got.find('\n', nl + 1) - nl - 1));
  ASSERT_TRUE(second) << got;
  EXPECT_TRUE(second->value("ok", false));
  ::close(fd);

  // Over 1 MiB without a line end: an answer, then the connection ends.
  fd = dial();
  std::string big(kControlMaxRequest + 100, 'x');
  // Sent from a thread because send can block on a full socket buffer while the answer is waiting
  // to be read. MSG_NOSIGNAL turns a close by the server into an ignored error instead of a
  // SIGPIPE that would end the test program.
  std::thread sender([&] { (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL); });
  got = readUntilClosed(fd, 5s);
  sender.join();
  EXPECT_NE(got.find("The request is larger than 1 MiB."), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.find("<still open>"), std::string::npos);
  ::close(fd);

  // A silent client: others are answered meanwhile, and it is dropped.
  int silent = dial();
  auto t0 = std::chrono::steady_clock::now();
  auto a = controlCall(data, {{"cmd", "status"}}, 5s);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->value("ok", false));
  // Below the 300 ms idle limit, so the answer cannot have waited for the silent client to be
  // dropped.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  // Dropped without a word: neither an error line nor the timeout marker.
  EXPECT_EQ(readUntilClosed(silent, 3s), "");
  ::close(silent);
  srv.stop();
}

TEST_F(ControlTest, AnotherUserIsRefused) {
  ControlServer srv(*app);
  srv.allowedUid = ::geteuid() + 1;  // as if we were someone else
  ASSERT_TRUE(srv.start());
  auto a = controlCall(data, {{"cmd", "status"}}, 5s);
  // The refusal arrives as a normal answer, so the call itself succeeds.
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->value("ok", true));
  EXPECT_EQ(a->value("error", ""), "Refused: Quillmere takes commands only from the user who runs it.");
  EXPECT_FALSE(a->contains("result"));
}

}  // namespace
}  // namespace qm
