// The real program, run as a user would: in a network namespace with only
// loopback (so beacons, STUN and router probes stay here), with its own X
// server and session bus(es) started by the test, and a fresh home. Needs
// root for the namespace; skips with the reason otherwise.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/connect/identity.h"
#include "platform/base/file.h"
#include "platform/base/json.h"
#include "tests/support/fixtures.h"

// Xlib last, and its macros gone before they meet our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None
#undef True
#undef False

namespace qm {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;


// The namespace is made once, by the thread that starts every process.
const std::string& netnsProblem() {
  // The static's initializer runs once and its result, empty on success, is what later calls
  // return. unshare(CLONE_NEWNET) moves just the calling thread, and a forked child inherits the
  // namespace of the thread that forked it, so SetUp has to come here before the first Proc is
  // started from the same thread.
  static const std::string problem = [] () -> std::string {
    if (geteuid() != 0) return "needs root to make a network namespace with only loopback (unshare)";
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    // Loopback is down in a new namespace. The current flags are read first so that IFF_UP is
    // added to them instead of replacing them. The comma expression takes its value from the
    // second ioctl, and a failed socket stops the chain at its first test.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &r) == 0);
    if (fd >= 0) close(fd);
    return up ? "" : "cannot bring loopback up in the new namespace";
  }();
  return problem;
}

// A child process with its own environment, output to files; killed (its
// whole group) and reaped when dropped.
class Proc {
public:
  // Everything the child needs is built before the fork, leaving it only descriptor, signal and
  // exec calls to make. The pointer arrays refer to strings in argv and envs, which stay put until
  // exec. env becomes the child's whole environment: nothing of the test's own is passed on unless
  // it is listed there.
  Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& out,
       const std::string& err, int passFd = -1) {
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_ = fork();
    // The parent leaves here; the child runs the rest and never returns from the constructor.
    if (pid_ != 0) return;
    // With the child leading its own group, kill(-pid_) also reaches whatever it starts.
    setpgid(0, 0);
    // O_APPEND lets out and err name the same file without one stream overwriting the other. It
    // also means that a second Proc given the same path adds to the earlier output.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(o, 1);
    dup2(e, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // The pipes are made with O_CLOEXEC, so without this the program would find the descriptor
    // number in its arguments but no open descriptor behind it. The other end stays close-on-exec
    // and does not leak into the child.
    if (passFd >= 0) fcntl(passFd, F_SETFD, 0);
    // A signal mask survives exec. Clearing it makes sure SIGTERM and SIGINT are delivered even if
    // the test's thread had them blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The program is looked up along the test's own PATH, not the one in env. exec returns only on
    // failure; 127 is the shell's status for a command not found, and _exit avoids running the
    // exit handlers and flushing the stdio buffers copied from the test.
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // Two copies would both kill and reap the same pid.
  Proc(const Proc&) = delete;
  ~Proc() {
    if (pid_ > 0) {
      // The group does not exist until the child has reached setpgid, so the child is signalled by
      // its own pid too. The waitpid then leaves no zombie behind.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status (or 128 + signal) once it ended within limit; else none.
  std::optional<int> wait(Ms limit) {
    // A reaped pid may be given to another process, so the status is kept for later calls and pid_
    // is set to -1, which also makes the destructor do nothing.
    if (done_) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);  // anything it left in its group
        pid_ = -1;
        done_ = true;
        // A process killed by SIGTERM (15) gives 143, so a test that expects 0 after sending a
        // signal shows that the program handled it and exited by itself.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      // The deadline is looked at after the poll, so even a limit of 0 asks once. running() relies
      // on that.
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool running() { return !wait(Ms(0)); }
  // Goes to the child alone, not its group, and belongs before wait() has reported the end, since
  // pid_ no longer names the child after that.
  void signal(int sig) { kill(pid_, sig); }

private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

// Reads one line a child writes to the pipe it was given.
std::string readLine(int fd, Ms limit) {
  // The line comes back without its newline. At end of file or when the limit passes, whatever has
  // arrived is returned, which may be nothing; both callers take an empty line as a failed start.
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  // A blocking read could outlast the limit. Now a read with nothing to fetch returns -1 and lands
  // in the branch that sleeps and tries again.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      // End of file arrives only when every copy of the write end is closed, so the caller must
      // close its own before calling.
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return line;
}

// No value from readFile becomes an empty string, so a poll can look at a file before it has been
// written, and a failure message can print it without checking first.
std::string slurp(const std::string& path) { return readFile(path).value_or(""); }

// A "peers.json" that lists one device.
std::string peersJson(const Identity& id, const char* name) {
  // Used crosswise: each side's data directory gets the other side's id and public key. The name
  // is inserted without JSON escaping, so it must not contain quotes or backslashes.
  return "{\"devices\": [{\"id\": \"" + id.ID + "\", \"name\": \"" + name + "\", \"pub\": \"" + PubString(id.Pub) +
         "\"}]}";
}

// An X server of the test's own (a free display number) and the few X
// questions the tests ask.
class XServer {
public:
  // Any step that fails returns early and leaves dpy_ null, which ok() reports, so check ok()
  // before calling windowsOf() or close().
  explicit XServer(const test::Sandbox& sb, std::map<std::string, std::string> env) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    // With -displayfd Xvfb chooses a free display number itself and writes it to the descriptor
    // once it accepts connections. The line read below is therefore both the number and the sign
    // that the server is ready: "5" becomes the display ":5".
    proc_ = std::make_unique<Proc>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(p[1]), "-nolisten",
                                                            "tcp", "-screen", "0", "1024x768x24"},
                                   env, sb.sub("xvfb.log"), sb.sub("xvfb.log"), p[1]);
    ::close(p[1]);
    // The parent's write end is closed by now, so an Xvfb that dies early ends this read at once
    // instead of using up the ten seconds.
    std::string n = readLine(p[0], 10s);
    ::close(p[0]);
    if (n.empty()) return;
    display = ":" + n;
    dpy_ = XOpenDisplay(display.c_str());
  }
  ~XServer() {
    // The destructor's body runs before proc_ is destroyed, so the connection is closed while the
    // server still lives. The other way round, Xlib would meet a broken connection, which by
    // default ends the whole test process.
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Viewable top-level windows of process pid.
  std::vector<unsigned long> windowsOf(pid_t pid) {
    // Looks only at direct children of the root window. That finds the top-level windows because
    // the tests run no window manager that would put them inside frames. Each one is matched to
    // its process by the _NET_WM_PID property.
    std::vector<unsigned long> out;
    Window root = DefaultRootWindow(dpy_), parent = 0, *kids = nullptr;
    unsigned int n = 0;
    // Here and below a plain 0 is passed where Xlib expects False, since those macros are
    // undefined after the includes.
    XSync(dpy_, 0);
    if (!XQueryTree(dpy_, root, &root, &parent, &kids, &n)) return out;
    Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", 0);
    for (unsigned i = 0; i < n; i++) {
      XWindowAttributes a;
      // A hidden window still exists on the server but is unmapped. Leaving it out lets the tests
      // see a window disappear when it is hidden, not only when it is destroyed.
      if (!XGetWindowAttributes(dpy_, kids[i], &a) || a.map_state != IsViewable) continue;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, kids[i], pidAtom, 0, 1, 0, XA_CARDINAL, &type, &format, &items, &after, &data) == 0 &&
          data && items == 1) {
        // Xlib returns 32-bit property items as an array of long, whatever the size of long, hence
        // the cast to unsigned long rather than to a 32-bit type.
        if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) out.push_back(kids[i]);
      }
      if (data) XFree(data);
    }
    if (kids) XFree(kids);
    return out;
  }

  // What a window manager sends when the user clicks the close button.
  void close(unsigned long w) {
    // The message asks the program to close the window and destroys nothing, so the program's own
    // handler decides whether to hide, quit or stay. Because this method is also called close, the
    // constructor has to write ::close for descriptors.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", 0);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", 0));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, 0, NoEventMask, &ev);
    // XSendEvent only queues the request. Some tests go straight on to wait for the process to
    // exit and make no further X call that would send it.
    XFlush(dpy_);
  }

  std::string display;

private:
  std::unique_ptr<Proc> proc_;
  Display* dpy_ = nullptr;
};

// A session bus of the test's own.
class Bus {
public:
  Bus(const test::Sandbox& sb, const std::map<std::string, std::string>& env, const std::string& name) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    // --nofork keeps the daemon as the direct child that Proc can kill and reap. Descriptor
    // numbers are the same after fork and exec, so the number in --print-address is valid in the
    // daemon. If it fails to start, address stays empty and the callers check for that.
    proc_ = std::make_unique<Proc>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                            "--print-address=" + std::to_string(p[1])},
                                   env, sb.sub(name + ".log"), sb.sub(name + ".log"), p[1]);
    ::close(p[1]);
    address = readLine(p[0], 10s);
    ::close(p[0]);
  }
  std::string address;

private:
  std::unique_ptr<Proc> proc_;
};

// Gives each test a fresh sandbox and an environment that points into it. Tests with windows call
// startDesktop() and run the program with desktopEnv(); headless ones skip both and pass base as
// it is.
class Program : public ::testing::Test {
protected:
  void SetUp() override {
    // Comes first because every process started later must inherit the namespace. A skip in SetUp
    // also keeps the test body from running.
    if (!netnsProblem().empty()) GTEST_SKIP() << netnsProblem();
    home = sb.sub("home");
    for (const char* d : {"home/data", "home/config", "home/cache", "home/runtime"}) ASSERT_TRUE(makeDirs(sb.sub(d), 0700));
    // Only named here, not created: VersionAndHelpTouchNothing and DisplayThatCannotOpen assert
    // that it does not exist afterwards. Tests that seed it make it themselves.
    data = sb.sub("home/data/quillmere");
    // Written out in full instead of copied from the tester's environment. With no DISPLAY,
    // WAYLAND_DISPLAY or session bus address in it, a program started with base cannot reach the
    // tester's desktop and takes the path without a window.
    base = {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home},
            {"XDG_DATA_HOME", sb.sub("home/data")},
            {"XDG_CONFIG_HOME", sb.sub("home/config")},
            {"XDG_CACHE_HOME", sb.sub("home/cache")},
            {"XDG_RUNTIME_DIR", sb.sub("home/runtime")},
            {"GSK_RENDERER", "cairo"},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_A11Y", "none"},
            {"LANG", "C.UTF-8"}};
    // Passed on so that a program built with sanitizers obeys the same options as the test run.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = getenv(k)) base[k] = v;
  }

  // The display number and the bus address are known only after both servers have answered, so
  // this has to run before desktopEnv(), windowsOf() or shot().
  void startDesktop() {
    x = std::make_unique<XServer>(sb, base);
    ASSERT_TRUE(x->ok()) << slurp(sb.sub("xvfb.log"));
    bus = std::make_unique<Bus>(sb, base, "bus");
    ASSERT_FALSE(bus->address.empty()) << slurp(sb.sub("bus.log"));
  }

  // Without an argument the fixture's own bus is used. Passing another one keeps the display but
  // changes the bus, which is how a second log-in is imitated.
  std::map<std::string, std::string> desktopEnv(const Bus* b = nullptr) {
    auto env = base;
    env["DISPLAY"] = x->display;
    env["DBUS_SESSION_BUS_ADDRESS"] = (b ? b : bus.get())->address;
    return env;
  }

  // Starts quillmere; its output goes to <name>.out and <name>.err.
  std::unique_ptr<Proc> start(const std::string& name, std::vector<std::string> args,
                              const std::map<std::string, std::string>& env) {
    args.insert(args.begin(), QUILLMERE_PATH);
    return std::make_unique<Proc>(args, env, sb.sub(name + ".out"), sb.sub(name + ".err"));
  }

  std::string log() { return slurp(data + "/quillmere.log"); }
  bool logHas(const std::string& s) { return log().find(s) != std::string::npos; }
  // Searches the whole file as it stands, not only what was added since the call.
  bool waitLog(const std::string& s, Ms limit = 30s) { return test::waitFor([&] { return logHas(s); }, limit); }

  // The window objects the running instance exports on the bus.
  std::vector<std::string> busWindows(const Bus& b) {
    std::string out = sb.sub("gdbus.out");
    // Proc appends, so the answer to an earlier query would otherwise be counted again.
    unlink(out.c_str());
    auto env = base;
    env["DBUS_SESSION_BUS_ADDRESS"] = b.address;
    Proc p({"gdbus", "introspect", "--session", "--dest", "app.quillmere.Quillmere", "--object-path",
            "/app/quillmere/Quillmere/window"},
           env, out, out);
    p.wait(10s);
    std::vector<std::string> nodes;
    std::string text = slurp(out);
    // gdbus prints the queried path as one "node" line and each child as another. In "node 1 {"
    // the name starts 5 characters in and ends at the next space, giving "1"; the queried path
    // itself is dropped. Output without any node line gives an empty list.
    for (size_t at = 0; (at = text.find("node ", at)) != std::string::npos; at += 5) {
      size_t end = text.find(' ', at + 5);
      std::string n = text.substr(at + 5, end - at - 5);
      if (!n.empty() && n != "/app/quillmere/Quillmere/window") nodes.push_back(n);
    }
    return nodes;
  }

  // A picture of the whole screen for people to look at.
  void shot(const std::string& name) {
    // Kept under QM_GUI_SHOTS, not in the sandbox, for example as
    // Program.StartErrorWindow/device-key.png.
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = std::string(QM_GUI_SHOTS) + "/Program." + info->name();
    ASSERT_TRUE(makeDirs(dir));
    auto env = base;
    env["DISPLAY"] = x->display;
    Proc p({"import", "-window", "root", dir + "/" + name + ".png"}, env, sb.sub("import.log"), sb.sub("import.log"));
    // A wait that times out yields an empty optional, which is unequal to 0, so it fails here just
    // as a bad status does. The other status checks in these tests work the same way.
    EXPECT_EQ(p.wait(20s), 0) << slurp(sb.sub("import.log"));
  }

  // Declared first and so destroyed last: the processes behind x and bus, which log into this
  // directory, are killed before it goes.
  test::Sandbox sb;
  std::string home, data;
  std::map<std::string, std::string> base;
  std::unique_ptr<XServer> x;
  std::unique_ptr<Bus> bus;
};

TEST_F(Program, VersionAndHelpTouchNothing) {
  // The first round names a data directory ahead of --version, to show that it is not created even
  // then.
  for (auto args : {std::vector<std::string>{"--data", sb.sub("given"), "--version"}, {"--version"}}) {
    auto p = start("version", args, base);
    EXPECT_EQ(p->wait(10s), 0);
  }
  // Both runs share the name "version" and append to one file, hence the line twice.
  EXPECT_EQ(slurp(sb.sub("version.out")), "Quillmere 1.0.9.1\nQuillmere 1.0.9.1\n");
  auto h = start("help", {"--help"}, base);
  EXPECT_EQ(h->wait(10s), 0);
  std::string help = slurp(sb.sub("help.out"));
  for (const char* s : {"--data DIR", "--service URL", "--background", "--headless", "--version", "QMP_DATA", "QMP_SERVICE",
                        "QMP_DEBUG"})
    EXPECT_NE(help.find(s), std::string::npos) << s << "\n" << help;
  EXPECT_FALSE(pathExists(sb.sub("given")));
  EXPECT_FALSE(pathExists(data));
}

TEST_F(Program, DisplayThatCannotOpen) {
  auto env = base;
  // A display is named but cannot be reached. That is not the same as having none: the program
  // must fail and point to --headless, not quietly go on without a window.
  env["DISPLAY"] = ":31999";
  auto p = start("q", {}, env);
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_NE(slurp(sb.sub("q.err"))
                .find("Quillmere cannot open the display :31999. Run it with --headless to sync without a window.\n"),
            std::string::npos)
      << slurp(sb.sub("q.err"));
  EXPECT_FALSE(pathExists(data));
}

// One process per data directory: a second launch presents the first's one
// window and exits; --background never raises one.
TEST_F(Program, SingleInstanceAndBackground) {
  startDesktop();
  auto env = desktopEnv();
  // Signed out, a start at log-in leaves nothing running.
  auto bg = start("bg", {"--background"}, env);
  EXPECT_EQ(bg->wait(30s), 0) << slurp(sb.sub("bg.err"));
  // The log lies in the data directory, so this also shows that the directory which receives
  // config.json next is there.
  EXPECT_TRUE(logHas("Quillmere stopped")) << log();

  // Signed in, it runs with no window until launched again.
  ASSERT_TRUE(writeFileAtomic(data + "/config.json",
                              R"({"account": {"id": "acct-1"}, "service": "http://127.0.0.1:9"})"));
  auto first = start("first", {"--background"}, env);
  ASSERT_TRUE(waitLog("Quillmere 1.0.9.1 started (" + data + ")")) << log();
  // A window that should not appear cannot be waited for, so it is given a second in which it
  // could.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(first->running()) << slurp(sb.sub("first.err"));
  EXPECT_TRUE(x->windowsOf(first->pid()).empty());
  EXPECT_TRUE(busWindows(*bus).empty());

  // This process exits with 0 while the window turns up under the first one's pid, so the launch
  // was handed over on the shared session bus.
  auto second = start("second", {}, env);
  EXPECT_EQ(second->wait(30s), 0) << slurp(sb.sub("second.err"));
  ASSERT_TRUE(test::waitFor([&] { return x->windowsOf(first->pid()).size() == 1; }, 20s));
  EXPECT_EQ(busWindows(*bus), std::vector<std::string>{"1"});
  shot("raised");

  // Closed while signed in, the window hides; the next launch brings the same one back.
  x->close(x->windowsOf(first->pid())[0]);
  ASSERT_TRUE(test::waitFor([&] { return x->windowsOf(first->pid()).empty(); }, 10s));
  auto third = start("third", {}, env);
  EXPECT_EQ(third->wait(30s), 0);
  ASSERT_TRUE(test::waitFor([&] { return x->windowsOf(first->pid()).size() == 1; }, 20s));
  x->close(x->windowsOf(first->pid())[0]);
  ASSERT_TRUE(test::waitFor([&] { return x->windowsOf(first->pid()).empty(); }, 10s));

  // At log-in with one already running: nothing is raised.
  auto fourth = start("fourth", {"--background"}, env);
  EXPECT_EQ(fourth->wait(30s), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(x->windowsOf(first->pid()).empty());
  // Node 1 is still exported although no window is viewable: it is hidden, not destroyed. The same
  // number after two launches also shows that no second window was made, whereas the list was
  // empty before the first was raised.
  EXPECT_EQ(busWindows(*bus), std::vector<std::string>{"1"});
  EXPECT_TRUE(first->running());

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(30s), 0);
  EXPECT_TRUE(logHas("terminated received; quitting")) << log();
}

// Another log-in (another session bus) on the same data directory: the lock
// refuses it, in a window on the desktop and with status 1 headless.
TEST_F(Program, SecondProcessOnTheDataDirectoryIsRefused) {
  startDesktop();
  auto first = start("first", {}, desktopEnv());
  ASSERT_TRUE(waitLog("Quillmere 1.0.9.1 started")) << log() << slurp(sb.sub("first.err"));
  ASSERT_TRUE(test::waitFor([&] { return x->windowsOf(first->pid()).size() == 1; }, 20s));

  // On a bus of its own the second process finds no running instance to hand its launch to, so it
  // starts for itself and gets as far as the lock. Both share one display and are told apart by
  // pid.
  Bus other(sb, base, "bus2");
  ASSERT_FALSE(other.address.empty());
  auto second = start("second", {}, desktopEnv(&other));
  ASSERT_TRUE(test::waitFor([&] { return x->windowsOf(second->pid()).size() == 1; }, 20s))
      << slurp(sb.sub("second.err"));
  EXPECT_NE(slurp(sb.sub("second.err")).find("core did not start: Quillmere is already running with this data directory."),
            std::string::npos)
      << slurp(sb.sub("second.err"));
  shot("refused");
  x->close(x->windowsOf(second->pid())[0]);
  // The refusal was shown and dismissed in the window, so the status is 0; the headless run below
  // has only its status and stderr to report it, and gives 1.
  EXPECT_EQ(second->wait(20s), 0);

  auto headless = start("headless", {"--headless"}, base);
  EXPECT_EQ(headless->wait(20s), 1);
  EXPECT_NE(slurp(sb.sub("headless.err")).find("Quillmere is already running with this data directory."),
            std::string::npos)
      << slurp(sb.sub("headless.err"));

  // The first went on untouched, its log never rotated or written by the others.
  EXPECT_TRUE(first->running());
  EXPECT_EQ(x->windowsOf(first->pid()).size(), 1u);
  EXPECT_EQ(log().find("already running"), std::string::npos) << log();
  // SIGINT here, where the previous test used SIGTERM, so that both are tried on a running program
  // with a window.
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(30s), 0);
  EXPECT_TRUE(logHas("interrupt received; quitting")) << log();
}

// A device key that cannot be read: the error window, and closing it ends
// the program.
TEST_F(Program, StartErrorWindow) {
  startDesktop();
  // The path is relative to the sandbox and leads to the same directory as data. It has to be in
  // place before the start, when the key is read.
  sb.write("home/data/quillmere/device.key", "this is not a key");
  auto p = start("q", {}, desktopEnv());
  ASSERT_TRUE(test::waitFor([&] { return x->windowsOf(p->pid()).size() == 1; }, 20s)) << slurp(sb.sub("q.err"));
  EXPECT_TRUE(logHas("core did not start: the device key could not be read")) << log();
  shot("device-key");
  x->close(x->windowsOf(p->pid())[0]);
  // Closing ends the process here, unlike the signed-in window in SingleInstanceAndBackground,
  // which only hides.
  EXPECT_EQ(p->wait(20s), 0);
  EXPECT_TRUE(logHas("Quillmere stopped")) << log();
}

// said is the word the program logs for sig. It also becomes the suffix of the test's name, so it
// may hold only letters, digits and underscores.
struct SigCase {
  int sig;
  const char* said;
};

class ProgramSignals : public Program, public ::testing::WithParamInterface<SigCase> {};

// Stopped by a signal while the first scan of a large folder runs: an
// orderly stop that saves the index and the device cache.
TEST_P(ProgramSignals, StopInOrderMidScan) {
  startDesktop();
  std::string big = sb.sub("big");
  // 40 directories of 500 files make 20,000, enough that the scan should still be busy when the
  // signal follows the start line.
  for (int d = 0; d < 40; d++) {
    std::string dir = big + "/d" + std::to_string(d);
    ASSERT_TRUE(makeDirs(dir));
    for (int f = 0; f < 500; f++) std::ofstream(dir + "/f" + std::to_string(f)) << f;
  }
  ASSERT_TRUE(makeDirs(data));
  // The id chosen here, big-1, is the name of the index file looked for at the end.
  ASSERT_TRUE(writeFileAtomic(data + "/config.json",
                              R"({"folders": [{"id": "big-1", "label": "Big", "path": ")" + big + R"("}]})"));
  auto p = start("q", {}, desktopEnv());
  ASSERT_TRUE(waitLog("Quillmere 1.0.9.1 started")) << log() << slurp(sb.sub("q.err"));
  p->signal(GetParam().sig);
  EXPECT_EQ(p->wait(30s), 0) << slurp(sb.sub("q.err"));
  std::string l = log();
  // Finding both lines in this order shows that the signal led to a full shutdown and not to a
  // sudden end.
  size_t said = l.find(std::string(GetParam().said) + " received; quitting");
  size_t stopped = l.find("Quillmere stopped");
  ASSERT_NE(said, std::string::npos) << l;
  ASSERT_NE(stopped, std::string::npos) << l;
  EXPECT_LT(said, stopped);
  EXPECT_TRUE(pathExists(data + "/index/big-1.json")) << l;
  EXPECT_TRUE(pathExists(data + "/peers.json")) << l;
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignals,
                         ::testing::Values(SigCase{SIGTERM, "terminated"}, SigCase{SIGINT, "interrupt"}),
                         [](const auto& info) { return std::string(info.param.said); });

// No display: the core alone, syncing a folder with a peer on loopback
// until stopped.
TEST_F(Program, HeadlessSyncsWithAPeer) {
  std::string nodeData = sb.sub("node-data"), nodeDir = sb.sub("node-folder"), ourDir = sb.sub("our-folder");
  for (auto* d : {&data, &nodeData, &nodeDir, &ourDir}) ASSERT_TRUE(makeDirs(*d));
  // Loading the identities before either program starts lets the test write each one's id and key
  // into the other's peers.json. The program then runs under the identity already in its data
  // directory, which the check for ours->ID confirms.
  auto ours = LoadIdentity(data);
  auto node = LoadIdentity(nodeData);
  ASSERT_TRUE(ours && node);
  ASSERT_TRUE(writeFileAtomic(data + "/peers.json", peersJson(*node, "node")));
  ASSERT_TRUE(writeFileAtomic(nodeData + "/peers.json", peersJson(*ours, "desk")));
  ASSERT_TRUE(writeFileAtomic(data + "/config.json",
                              R"({"folders": [{"id": "f", "label": "Shared", "path": ")" + ourDir + R"("}]})"));
  // One file on each side, so both directions are tested; the second lies in a subfolder that the
  // node has to create.
  sb.write("node-folder/from-node.txt", "written on the node");
  sb.write("our-folder/sub/from-desk.txt", "written here");

  auto q = start("q", {}, base);  // neither DISPLAY nor WAYLAND_DISPLAY
  ASSERT_TRUE(waitLog("Quillmere 1.0.9.1 started")) << log() << slurp(sb.sub("q.err"));
  // The node beacons to loopback's broadcast on the program's beacon port.
  Proc n({QMNODE_PATH, "--data", nodeData, "--any-ports", "--lan-host", "127.0.0.1", "--beacon-port", "47780",
          "--beacon-to", "127.255.255.255", "--folder", "f", nodeDir, "--for", "50"},
         base, sb.sub("node.out"), sb.sub("node.out"));
  // Contents are compared, not mere existence, so a file that has only partly arrived does not
  // count, and both must be right in the same poll.
  EXPECT_TRUE(test::waitFor(
      [&] {
        return slurp(ourDir + "/from-node.txt") == "written on the node" &&
               slurp(nodeDir + "/sub/from-desk.txt") == "written here";
      },
      40s))
      << log() << slurp(sb.sub("node.out"));
  q->signal(SIGTERM);
  EXPECT_EQ(q->wait(30s), 0);
  std::string err = slurp(sb.sub("q.err")), out = slurp(sb.sub("q.out"));
  EXPECT_NE(err.find("no display (neither WAYLAND_DISPLAY nor DISPLAY is set); syncing without a window"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("running without a window: device " + ours->ID), std::string::npos) << out;
  EXPECT_TRUE(logHas("not signed in: syncing with the devices in the device cache")) << log();
  size_t said = log().find("terminated received; quitting"), stopped = log().find("Quillmere stopped");
  ASSERT_NE(said, std::string::npos) << log();
  EXPECT_LT(said, stopped);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// `quillmere <command>` against a headless instance with a qmnode peer: every
// step checked on disk.
class Terminal : public Program {
protected:
  // rc stays -1 when the command does not end in time, a value no real exit status can have.
  struct Ran {
    int rc = -1;
    std::string out, err;
  };
  // Numbers the output files. Since Proc appends, reusing a name would mix the output of one
  // command with that of the next.
  int runs = 0;
  // base carries no display and no session bus, so the data directory named here is what leads the
  // command to the running instance.
  Ran cli(std::vector<std::string> args) {
    args.push_back("--data");
    args.push_back(data);
    std::string name = "cli" + std::to_string(runs++);
    auto p = start(name, args, base);
    Ran r;
    r.rc = p->wait(60s).value_or(-1);
    r.out = slurp(sb.sub(name + ".out"));
    r.err = slurp(sb.sub(name + ".err"));
    return r;
  }
};

TEST_F(Terminal, DrivesAHeadlessInstance) {
  std::string nodeData = sb.sub("node-data"), nodeDir = sb.sub("node-folder"), ours = sb.sub("pics");
  // ours is left out of the list because writing photo.txt into it creates it.
  for (auto* d : {&data, &nodeData, &nodeDir}) ASSERT_TRUE(makeDirs(*d));
  sb.write("pics/photo.txt", "first");
  auto me = LoadIdentity(data);
  auto node = LoadIdentity(nodeData);
  ASSERT_TRUE(me && node);
  ASSERT_TRUE(writeFileAtomic(data + "/peers.json", peersJson(*node, "node")));
  ASSERT_TRUE(writeFileAtomic(nodeData + "/peers.json", peersJson(*me, "desk")));

  // Asked before anything is started: the command must say that nothing is running and not start
  // an instance itself.
  Ran r = cli({"status"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "Quillmere is not running with the data directory " + data + ".\n");

  auto q = start("q", {"--headless"}, base);
  ASSERT_TRUE(waitLog("Quillmere 1.0.9.1 started")) << log() << slurp(sb.sub("q.err"));
  // The log line alone does not show that commands can be taken yet, so the socket is waited for
  // separately.
  ASSERT_TRUE(test::waitFor([&] { return pathExists(data + "/control.sock"); }, 10s));

  // Refusals keep the window's sentences; usage mistakes exit 2.
  r = cli({"folders", "add", home});
  // home contains the data directory. The test pins down the status and that some reason is given,
  // not the wording.
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(cli({"folders", "frob"}).rc, 2);

  r = cli({"folders", "add", ours, "--label", "Pictures"});
  ASSERT_EQ(r.rc, 0) << r.err;
  r = cli({"folders", "--json"});
  ASSERT_EQ(r.rc, 0) << r.err;
  auto list = parseJson(r.out);
  ASSERT_TRUE(list && list->is_array() && list->size() == 1) << r.out;
  // The id is assigned by the program, and the node below must offer its folder under the same one
  // for the two to sync.
  std::string id = (*list)[0].value("id", "");
  EXPECT_EQ((*list)[0].value("label", ""), "Pictures");

  Proc n({QMNODE_PATH, "--data", nodeData, "--any-ports", "--lan-host", "127.0.0.1", "--beacon-port", "47780",
          "--beacon-to", "127.255.255.255", "--folder", id, nodeDir, "--for", "55"},
         base, sb.sub("node.out"), sb.sub("node.out"));
  ASSERT_TRUE(test::waitFor([&] { return slurp(nodeDir + "/photo.txt") == "first"; }, 40s))
      << log() << slurp(sb.sub("node.out"));
  // Each poll runs a whole new command, so the answer is always current.
  ASSERT_TRUE(test::waitFor([&] { return cli({"status"}).out.find("also on node") != std::string::npos; }, 20s))
      << cli({"status"}).out;

  // The node replaces the file: ours follows and the old one is recoverable.
  std::this_thread::sleep_for(1100ms);  // a newer modification time than the first
  ASSERT_TRUE(writeFileAtomic(nodeDir + "/photo.txt", "second", 0644));
  ASSERT_TRUE(test::waitFor([&] { return slurp(ours + "/photo.txt") == "second"; }, 30s)) << log();
  ASSERT_TRUE(test::waitFor([&] { return cli({"recovered"}).out.find("photo.txt") != std::string::npos; }, 10s));
  r = cli({"recovered", "restore", ours + "/photo.txt"});
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("Restored to ")) << r.out;
  // "Restored to " is 12 characters and the output ends in a newline, so the path is 13 shorter
  // than the text: for "Restored to /a/b\n", 17 - 13 = 4 characters, "/a/b".
  std::string restored = r.out.substr(12, r.out.size() - 13);
  // The printed path is used because the copy does not replace the current photo.txt: the check
  // after the folder is removed still finds "second" there.
  EXPECT_EQ(slurp(restored), "first") << restored;

  r = cli({"folders", "remove", id});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(cli({"folders", "--json"}).out, "[]\n");
  EXPECT_EQ(slurp(ours + "/photo.txt"), "second") << "stopping a folder leaves its files";

  q->signal(SIGTERM);
  EXPECT_EQ(q->wait(30s), 0);
}

}  // namespace
}  // namespace qm
