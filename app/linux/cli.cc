/*
 * Turns a command line into requests to the running program and prints what comes back. runCli
 * sorts the arguments into options and words held in a Cli, then hands over to one function for
 * the command named by the first word. Those functions send JSON through Cli::call, and its
 * non-zero result is returned at once as the exit status. Answers are printed as aligned tables,
 * or as JSON where a listing is asked for with --json. The log command is the exception: it reads
 * the log file in the data directory itself and needs no running program.
 */
#include "app/linux/cli.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "app/linux/format.h"
#include "core/app/control.h"
#include "core/app/snapshot.h"
#include "platform/base/file.h"

namespace qm::gui {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(120);  // a sign-in derives a verifier; a removal asks the service

const char* const kUsage =
    "Usage: quillmere COMMAND [--data DIR] [--json]\n"
    "Drives the Quillmere running with the data directory (default as for the program).\n"
    "\n"
    "  status                       folders, computers, service, network and recovered files\n"
    "  folders                      the synced folders and those offered by other computers\n"
    "  folders add PATH [--label L] sync a folder\n"
    "  folders join ID [PATH]       sync a folder another computer offers (here or at PATH)\n"
    "  folders remove ID            stop syncing a folder (its files stay)\n"
    "  folders rescan               look for changes in every folder now\n"
    "  devices                      the computers of the account\n"
    "  devices rename NAME          rename this computer\n"
    "  devices remove ID            remove a computer from the account\n"
    "  recovered                    files replaced or deleted by other computers\n"
    "  recovered restore PATH       put one back (PATH as listed, or where it belonged)\n"
    "  recovered delete PATH        delete one now\n"
    "  signin --email ADDRESS       sign in by e-mail (asks for the password or a code)\n"
    "  signout                      sign this computer out\n"
    "  log [-f]                     print the log (and follow it)\n";

// What one run of the command works with. words[0] is the command and words[1] its subcommand.
// runCli fills the fields by position, so their order here must match the list there.
struct Cli {
  std::vector<std::string> words;
  std::string dataDir, label, email;
  bool json = false, follow = false;
  FILE *in, *out, *err;

  int usage(const std::string& why) {
    // An empty reason prints the usage text alone, as when no command was given.
    if (!why.empty()) std::fprintf(err, "quillmere: %s\n", why.c_str());
    std::fputs(kUsage, err);
    return 2;
  }
  int failed(const std::string& text) {
    std::fprintf(err, "%s\n", text.c_str());
    return 1;
  }
  // Sends one request; on success result holds the answer's "result".
  int call(const Json& req, Json* result = nullptr) {
    // Two kinds of failure end with status 1: the call itself failed, or an answer came whose "ok"
    // is false or absent. Result is written only on success, and is null when the answer carries
    // none.
    auto a = controlCall(dataDir, req, kAnswerWait);
    if (!a) return failed(a.error().message());
    if (!a->value("ok", false)) return failed(a->value("error", std::string("Quillmere refused the command.")));
    if (result) *result = a->contains("result") ? (*a)["result"] : Json();
    return 0;
  }
  // A word that was not given reads as empty, so the emptiness checks in the commands catch both a
  // missing argument and an empty one.
  std::string arg(size_t i) const { return i < words.size() ? words[i] : std::string(); }
};

// Rows of cells printed in aligned columns (the last column unpadded).
void printTable(FILE* out, const std::vector<std::vector<std::string>>& rows, const char* indent = "  ") {
  // Two passes: the first finds the widest cell of each column, the second prints. Rows may differ
  // in length; the list of widths grows to the longest.
  std::vector<size_t> width;
  auto cells = [](const std::string& s) {
    size_t n = 0;  // characters, not bytes: UTF-8 continuation bytes take no column
    // "né" is three bytes, 6E C3 A9; the last has 10 as its top bits and is not counted, which
    // gives 2.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); i++) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], cells(r[i]));
    }
  for (const auto& r : rows) {
    std::string line = indent;
    for (size_t i = 0; i < r.size(); i++) {
      line += r[i];
      // Pads to the column's width plus two: a 4-character cell in a 9-character column gets 7
      // spaces. The width is the maximum over these same cells, so the subtraction cannot go below
      // zero. Spaces left by empty cells at the end of a line are cut off afterwards.
      if (i + 1 < r.size()) line += std::string(width[i] - cells(r[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(out, "%s\n", line.c_str());
  }
}

std::string filesText(int64_t files, int64_t bytes) {
  return thousands(files) + (files == 1 ? " file" : " files") + " · " + fmtBytes(bytes);
}

void printFolders(FILE* out, const Snapshot& s) {
  if (s.Folders.empty()) {
    std::fputs("No folders are synced.\n", out);
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& f : s.Folders) {
      std::string also = f.OnDevices.empty() ? "" : " · also on " + joinAnd(f.OnDevices);
      // A missing folder is shown as such whatever its Status says.
      rows.push_back({f.Label, tildePath(f.Path), f.Missing ? "Missing" : f.Status,
                      filesText(f.Files, f.Bytes) + also, f.ID});
    }
    std::fputs("Folders\n", out);
    printTable(out, rows);
  }
  if (!s.Available.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& a : s.Available)
      rows.push_back({a.Folder.Info.Label, "On " + a.Folder.From + (a.Folder.Reachable ? "" : " (offline)"),
                      fmtBytes(a.Folder.Info.Bytes), a.Folder.Info.ID});
    std::fputs("On your other computers (join with: quillmere folders join ID)\n", out);
    printTable(out, rows);
  }
}

void printDevices(FILE* out, const Snapshot& s) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : s.Devices) {
    std::string state = d.Text;
    // The time is added only when the computer is offline and a last contact is known; a LastSeen
    // of 0 means there is none to show.
    if (d.State == "offline" && d.LastSeen > 0) state += " · last seen " + ago(d.LastSeen);
    rows.push_back({d.State == "this" ? d.Name + " (this computer)" : d.Name, state, d.Path, d.ID});
  }
  std::fputs("Computers\n", out);
  if (rows.empty())
    std::fputs("  None yet.\n", out);
  else
    printTable(out, rows);
}

int status(Cli& c) {
  Json r;
  if (int rc = c.call({{"cmd", "status"}}, &r)) return rc;
  // Prints the answer as it came, before it passes through Snapshot. The comma drops the byte
  // count fprintf returns, so the exit status is 0.
  if (c.json) return std::fprintf(c.out, "%s\n", r.dump(2).c_str()), 0;
  Snapshot s = Snapshot::fromJson(r);
  // Account is tested as well as SignedIn because it is dereferenced here.
  std::string who = s.SignedIn && s.Account ? "signed in as " + s.Account->Display : "signed out";
  std::fprintf(c.out, "Quillmere on %s, %s\n", s.DeviceName.c_str(), who.c_str());
  // The joined text is a temporary that lives until the end of the whole call, so its c_str()
  // stays valid while fprintf reads it.
  if (s.SignedIn)
    std::fprintf(c.out, "Service: %s\n",
                 s.Service.Connected ? "connected"
                 : s.Service.Error.empty() ? "not connected"
                                           : ("not connected: " + s.Service.Error).c_str());
  std::string nat = s.Network.NAT.empty() ? "not known yet" : s.Network.NAT;
  std::fprintf(c.out, "Network: NAT %s%s\n", nat.c_str(),
               s.Network.PortMap.empty() ? "" : (", port mapping: " + s.Network.PortMap).c_str());
  std::fprintf(c.out, "Recovered files: %s\n\n", thousands(s.Recovered).c_str());
  printFolders(c.out, s);
  std::fputs("\n", c.out);
  printDevices(c.out, s);
  return 0;
}

int folders(Cli& c) {
  std::string sub = c.arg(1);
  if (sub.empty()) {
    Json r;
    if (int rc = c.call({{"cmd", "status"}}, &r)) return rc;
    Snapshot s = Snapshot::fromJson(r);
    if (c.json) {
      // Unlike the other listings this one is built again from the Snapshot, so it holds just the
      // fields that toJson writes.
      OJson j = OJson::array();
      for (const auto& f : s.Folders) j.push_back(f.toJson());
      return std::fprintf(c.out, "%s\n", j.dump(2).c_str()), 0;
    }
    printFolders(c.out, s);
    return 0;
  }
  if (sub == "add") {
    // The count includes "folders" and "add". An unquoted path with a space, as in folders add My
    // Docs, makes four words and is refused rather than cut short.
    if (c.arg(2).empty() || c.words.size() > 3) return c.usage("folders add takes one PATH");
    // Relative to where the command runs, not where the program does.
    std::string path = c.arg(2);
    // front() needs a non-empty path, which the check above has made sure of. Run in /home/u, docs
    // becomes /home/u/docs; a leading ~ is left for expandTilde. If getcwd fails, the path is sent
    // as typed.
    if (path.front() != '/' && path.front() != '~') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) path = joinPath(cwd, path);
    }
    if (int rc = c.call({{"cmd", "folders.add"}, {"path", expandTilde(path)}, {"label", c.label}})) return rc;
    std::fprintf(c.out, "Syncing %s\n", tildePath(expandTilde(path)).c_str());
    return 0;
  }
  if (sub == "join") {
    if (c.arg(2).empty() || c.words.size() > 4) return c.usage("folders join takes an ID and maybe a PATH");
    Json r;
    // An empty path is sent on as it is, leaving the place to the running program.
    std::string path = c.arg(3).empty() ? "" : expandTilde(c.arg(3));
    if (int rc = c.call({{"cmd", "folders.join"}, {"id", c.arg(2)}, {"path", path}}, &r)) return rc;
    // The program's answer names the folder when it is a string; otherwise the path that was asked
    // for is shown.
    std::fprintf(c.out, "Syncing into %s\n", tildePath(r.is_string() ? r.get<std::string>() : path).c_str());
    return 0;
  }
  if (sub == "remove") {
    if (c.arg(2).empty() || c.words.size() > 3) return c.usage("folders remove takes one ID");
    if (int rc = c.call({{"cmd", "folders.remove"}, {"id", c.arg(2)}})) return rc;
    std::fputs("Stopped syncing; the files stay where they are.\n", c.out);
    return 0;
  }
  // Nothing is printed on success; the exit status alone tells.
  if (sub == "rescan") return c.call({{"cmd", "folders.rescan"}});
  return c.usage("unknown folders command \"" + sub + "\"");
}

int devices(Cli& c) {
  std::string sub = c.arg(1);
  if (sub.empty()) {
    Json r;
    if (int rc = c.call({{"cmd", "status"}}, &r)) return rc;
    // An answer without "devices" prints as an empty array, so a reader of the JSON still gets a
    // list.
    if (c.json) return std::fprintf(c.out, "%s\n", r.value("devices", Json::array()).dump(2).c_str()), 0;
    printDevices(c.out, Snapshot::fromJson(r));
    return 0;
  }
  if (sub == "rename") {
    if (c.arg(2).empty() || c.words.size() > 3) return c.usage("devices rename takes one NAME (quote it)");
    return c.call({{"cmd", "devices.rename"}, {"name", c.arg(2)}});
  }
  if (sub == "remove") {
    if (c.arg(2).empty() || c.words.size() > 3) return c.usage("devices remove takes one ID");
    return c.call({{"cmd", "devices.remove"}, {"id", c.arg(2)}});
  }
  return c.usage("unknown devices command \"" + sub + "\"");
}

int recovered(Cli& c) {
  std::string sub = c.arg(1);
  if (sub.empty()) {
    Json r;
    if (int rc = c.call({{"cmd", "recovered"}}, &r)) return rc;
    if (c.json) return std::fprintf(c.out, "%s\n", r.dump(2).c_str()), 0;
    // An answer that is not an array is treated like an empty one, before the loop reads fields
    // from its items.
    if (!r.is_array() || r.empty()) return std::fputs("Nothing recovered.\n", c.out), 0;
    std::vector<std::vector<std::string>> rows;
    for (const auto& f : r) {
      std::string where = f.value("folder", std::string()) + " › " + f.value("rel", std::string());
      // The type of the default decides the type that is read: with a plain 0 the size would be
      // read as an int, and 3000000000 bytes would not fit.
      rows.push_back({where, fmtBytes(f.value("size", int64_t(0))), ago(f.value("when", int64_t(0))),
                      f.value("path", std::string())});
    }
    printTable(c.out, rows, "");
    return 0;
  }
  if (sub == "restore" || sub == "delete") {
    if (c.arg(2).empty() || c.words.size() > 3) return c.usage("recovered " + sub + " takes one PATH");
    Json r;
    // sub can only be restore or delete here, so the joined name is one of two fixed commands.
    if (int rc = c.call({{"cmd", "recovered." + sub}, {"path", c.arg(2)}}, &r)) return rc;
    if (sub == "restore" && r.is_string()) std::fprintf(c.out, "Restored to %s\n", r.get<std::string>().c_str());
    return 0;
  }
  return c.usage("unknown recovered command \"" + sub + "\"");
}

// One line from in; not echoed when in is a terminal.
std::string readSecret(Cli& c, const char* prompt) {
  // The prompt goes to standard error, which keeps it out of output that is redirected to a file
  // or a pipe.
  std::fputs(prompt, c.err);
  std::fflush(c.err);
  int fd = fileno(c.in);
  termios old{};
  // Echo is changed only if the old settings could be read, since they are needed to put the
  // terminal back. Input from a pipe or a file is read as it is.
  bool tty = isatty(fd) && tcgetattr(fd, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    // TCSAFLUSH also throws away what was typed before the prompt and not yet read.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  // ch is an int so that EOF stays distinct from a byte of value 0xFF. End of input ends the line
  // just as a newline does, so an empty result can mean either.
  for (int ch; (ch = std::fgetc(c.in)) != EOF && ch != '\n';) line.push_back(char(ch));
  if (tty) {
    tcsetattr(fd, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so the line is ended here.
    std::fputs("\n", c.err);
  }
  return line;
}

int signin(Cli& c) {
  if (c.email.empty() || c.words.size() > 1) return c.usage("signin takes --email ADDRESS");
  std::string password = readSecret(c, "Password (leave empty to get a code by e-mail): ");
  // A password signs in with one request. An empty one, which includes end of input, takes the
  // longer way: ask for a code to be sent, read it, then sign in with it.
  if (!password.empty())
    return c.call({{"cmd", "signin"}, {"email", c.email}, {"code", ""}, {"password", password}});
  // Has to succeed before the prompt below, or the user would be asked for a code that was never
  // requested.
  if (int rc = c.call({{"cmd", "signin.code"}, {"email", c.email}})) return rc;
  std::string code = readSecret(c, "Code from the e-mail: ");
  if (int rc = c.call({{"cmd", "signin"}, {"email", c.email}, {"code", code}, {"password", ""}})) return rc;
  std::fputs("Signed in.\n", c.out);
  return 0;
}

// Set by the signal handlers and polled by the loop in log. The handlers are lambdas without
// captures, so they can reach it only as a namespace-scope variable.
std::atomic<bool> stopFollowing{false};

int log(Cli& c) {
  if (c.words.size() > 1) return c.usage("log takes only -f");
  std::string path = joinPath(c.dataDir, "quillmere.log");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return c.failed("No log at " + path + ".");
  char buf[64 << 10];
  // Copies what lies between the read position and the end of the file. It holds f by reference
  // and so goes on with the new file after a rotation. Without clearerr the end-of-file mark could
  // stick, and later reads would return nothing although the log had grown.
  auto drain = [&] {
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, c.out);
    std::fflush(c.out);
    std::clearerr(f);
  };
  drain();
  if (c.follow) {
    // Installed only when following, so that Ctrl+C ends the loop and the command exits with 0;
    // the loop notices within about 200 milliseconds.
    std::signal(SIGINT, +[](int) { stopFollowing = true; });
    std::signal(SIGTERM, +[](int) { stopFollowing = true; });
    struct stat held{};
    fstat(fileno(f), &held);
    while (!stopFollowing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      drain();
      // Rotated: the old file is done, the new one starts from its top.
      struct stat now{};
      // Another inode means the log was replaced; a size below the read position means it was cut
      // short in place, for example 300 bytes now after 5000 were read. If the path is gone for a
      // moment, stat fails and the old file is kept until the next round.
      if (::stat(path.c_str(), &now) == 0 && (now.st_ino != held.st_ino || now.st_size < ftell(f))) {
        // The new file is opened before the old one is closed, so a failed open leaves f usable
        // and is tried again.
        if (FILE* g = std::fopen(path.c_str(), "r")) {
          std::fclose(f);
          f = g;
          // Without the new identity the next round would see a changed inode again and print the
          // file from its top once more.
          fstat(fileno(f), &held);
        }
      }
    }
  }
  std::fclose(f);
  return 0;
}

}  // namespace

bool isCliCommand(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); i++) {
    // These take the next argument as their value, which must not be mistaken for a command:
    // --data /tmp/a alone gives false, --data /tmp/a status gives true. The form --data=/tmp/a is
    // one argument and is skipped below as an option.
    if (args[i] == "--data" || args[i] == "--service" || args[i] == "--label" || args[i] == "--email") {
      i++;
      continue;
    }
    if (args[i].starts_with("-")) continue;
    // The program itself takes no words: any word is a command, or a mistyped one.
    return true;
  }
  return false;
}

int runCli(const std::vector<std::string>& args, const ArgEnv& env, FILE* in, FILE* out, FILE* err) {
  // The data directory from the environment is only a starting value; a --data option replaces it.
  Cli c{{}, env.qmpData, "", "", false, false, in, out, err};
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    // Accepts both "--data DIR" and "--data=DIR", and moves i past a separate value. An option
    // that comes last without its value returns false and ends up as an unknown option below.
    auto value = [&](const char* name, std::string& to) {
      std::string eq = std::string(name) + "=";
      if (a == name) {
        if (i + 1 >= args.size()) return false;
        to = args[++i];
        return true;
      }
      if (a.starts_with(eq)) {
        to = a.substr(eq.size());
        return true;
      }
      return false;
    };
    if (value("--data", c.dataDir) || value("--label", c.label) || value("--email", c.email)) continue;
    if (a == "--json") {
      c.json = true;
    } else if (a == "-f" || a == "--follow") {
      c.follow = true;
    } else if (a == "--help" || a == "-h") {
      // Takes effect as soon as it is reached, so arguments after it are not looked at. Asked-for
      // help goes to out with status 0, unlike the usage text after a mistake.
      std::fputs(kUsage, out);
      return 0;
    } else if (a.starts_with("-") && a.size() > 1) {
      // A lone "-" is not an option and is kept as a word.
      return c.usage("unknown option " + a);
    } else {
      c.words.push_back(a);
    }
  }
  // The program's own default, without moving anything: the running program has.
  if (c.dataDir.empty()) c.dataDir = joinPath(env.userDataDir, "quillmere");
  std::string cmd = c.arg(0);
  if (cmd == "status") return c.words.size() > 1 ? c.usage("status takes no arguments") : status(c);
  if (cmd == "folders") return folders(c);
  if (cmd == "devices") return devices(c);
  if (cmd == "recovered") return recovered(c);
  if (cmd == "signin") return signin(c);
  if (cmd == "signout") return c.words.size() > 1 ? c.usage("signout takes no arguments") : c.call({{"cmd", "signout"}});
  if (cmd == "log") return log(c);
  // Without a command the reason is empty and only the usage text is shown, still with status 2.
  return c.usage(cmd.empty() ? "" : "unknown command \"" + cmd + "\"");
}

}  // namespace qm::gui
