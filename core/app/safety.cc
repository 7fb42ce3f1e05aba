/*
 * Decides whether a folder may be synced and hands the accepted ones to the engine. CheckFolder
 * runs the tests from cheap to costly: the path rules of checkPath, the engine's conflict test,
 * then the tree walk of sizeUp, which can only warn. AddFolder, JoinFolderMode and AddSourceFolder
 * each run CheckFolder themselves, so an add does not depend on an earlier check by the caller.
 * Paths starting with "source:" are passed on uncleaned and skip the disk tests.
 */
#include "core/app/safety.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/app/app.h"
#include "core/config/home.h"
#include "core/folder/folder.h"

namespace qm {

namespace {

constexpr const char* kSourcePrefix = "source:";

bool isSourcePath(const std::string& p) { return p.starts_with(kSourcePrefix); }

// Lexical containment of already cleaned paths.
bool insideClean(const std::string& parent, const std::string& path) {
  if (path == parent) return true;
  // "/" already ends in the separator, so the general test below would look for a second slash at
  // index 1 and miss "/usr".
  if (parent == "/") return path.starts_with('/');
  // The character after the prefix must be a slash: "/usr" holds "/usr/lib" but not "/usrlocal".
  return path.size() > parent.size() && path.starts_with(parent) && path[parent.size()] == '/';
}

// Gives "" when p cannot be resolved, for instance because a part of it is missing; callers then
// fall back to a shorter or unresolved path.
std::string realPathOf(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

// p (clean, absolute) with the symbolic links of its longest existing
// prefix resolved; the missing rest is appended as written.
std::string resolveExisting(const std::string& p) {
  // Moves one name per round from head to tail until head resolves. If /home/a/link points to /etc
  // and "new" is missing, /home/a/link/new fails once, then head gives /etc and the result is
  // /etc/new.
  std::string head = p, tail;
  for (;;) {
    std::string r = realPathOf(head);
    if (!r.empty()) return tail.empty() ? r : cleanPath(r + "/" + tail);
    if (head == "/") return p;
    auto slash = head.rfind('/');
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    // A slash at index 0 means the parent is the root; cutting there would leave an empty head.
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// A path to compare with, as written and as resolved.
struct Guarded {
  std::string shown;
  std::string forms[2];
};

// Both forms are kept because either may match: where /bin is a link to /usr/bin, a path can be
// written one way and resolve to the other. A path that does not resolve repeats its written form,
// so comparisons need no empty case.
Guarded guard(const std::string& p) {
  std::string c = cleanPath(p);
  std::string r = realPathOf(c);
  return {c, {c, r.empty() ? c : r}};
}

// Built anew for each check, so links are resolved as they stand now. Without a home directory the
// two entries below it are left out.
std::vector<Guarded> systemFolders() {
  std::vector<std::string> list = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/var", "/proc", "/sys", "/boot"};
  if (auto home = HomeDir(); home && !home->empty()) {
    list.push_back(*home + "/.config");
    list.push_back(*home + "/.local");
  }
  std::vector<Guarded> out;
  for (const auto& s : list) out.push_back(guard(s));
  return out;
}

// Tests 3 to 6 on one clean absolute path.
std::string checkClean(const std::string& p, const std::optional<Guarded>& home,
                       const std::optional<Guarded>& data, const std::vector<Guarded>& systems) {
  std::string trimmed = p;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  if (p == "/" || trimmed.empty()) return "A whole drive cannot be synced. Choose a folder inside it.";
  // Only the home folder itself is refused here. This must come before the system test: home
  // contains ".config", so that test would also match and give the less helpful message.
  if (home)
    for (const auto& h : home->forms)
      if (p == h)
        return "Your whole home folder cannot be synced. Choose a folder inside it, such as Desktop or Documents.";
  // Tested in both directions, since syncing a parent of the data directory would take the data
  // along.
  if (data)
    for (const auto& d : data->forms)
      if (insideClean(d, p) || insideClean(p, d)) return "That folder holds Quillmere data and cannot be synced.";
  // Parents count here too: "/home" is refused when it holds the user's ".config".
  for (const auto& s : systems)
    for (const auto& f : s.forms)
      if (insideClean(f, p) || insideClean(p, f))
        return fmt::format("System and application folders cannot be synced ({}).", s.shown);
  return "";
}

const char* const kLargeTail = " Syncing it will take a long time and use a lot of space on every machine.";

}  // namespace

bool sameOrInside(const std::string& parent, const std::string& path) {
  return insideClean(cleanPath(parent), cleanPath(path));
}

std::string checkPath(const std::string& path, const std::string& dataDir) {
  if (path.empty()) return "No folder was chosen.";
  std::string p = cleanPath(path);
  // The relative case must end here, because resolveExisting cuts at slashes until it reaches the
  // root.
  if (!p.starts_with('/')) return "The folder must be a full path.";
  std::optional<Guarded> home, data;
  if (auto h = HomeDir(); h && !h->empty()) home = guard(*h);
  if (!dataDir.empty()) data = guard(dataDir);
  auto systems = systemFolders();
  if (auto t = checkClean(p, home, data, systems); !t.empty()) return t;
  if (std::string r = resolveExisting(p); r != p)
    if (auto t = checkClean(r, home, data, systems); !t.empty()) return t;
  // stat follows links, so a link to a directory passes. A failed stat is no problem either: the
  // folder may not exist yet.
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return "That is a file, not a folder.";
  return "";
}

std::string sizeUp(const std::string& path, const SizeLimits& lim) {
  auto deadline = Clock::now() + lim.deadline;
  int64_t files = 0, bytes = 0;
  bool late = false;
  // A stack in place of recursion: one directory is open at a time, however deep the tree is.
  std::vector<std::string> dirs = {path};
  bool root = true;
  while (!dirs.empty() && !late && files < lim.files && bytes < lim.bytes) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    // The chosen folder may itself be a link; nothing below it is followed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    root = false;
    // A directory that cannot be opened is passed over, so the totals are a lower bound.
    if (fd < 0) continue;
    // On success the stream owns fd and closedir closes it; only the failure branch closes fd
    // directly.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (struct dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (Clock::now() >= deadline) {
        late = true;
        break;
      }
      struct stat st;
      bool haveStat = false;
      bool isDir = de->d_type == DT_DIR;
      // Known directories need no stat. Other entries need one for their size, and entries of
      // unknown type also for the kind.
      if (de->d_type == DT_UNKNOWN || !isDir) {
        haveStat = ::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (de->d_type == DT_UNKNOWN) {
          if (!haveStat) continue;
          isDir = S_ISDIR(st.st_mode);
        }
      }
      if (isDir) {
        if (!skippedDirName(name)) dirs.push_back(dir + "/" + std::string(name));
        continue;
      }
      files++;
      // A file whose stat failed still counts as a file but adds no bytes.
      if (haveStat) bytes += st.st_size;
      if (files >= lim.files || bytes >= lim.bytes) break;
    }
    ::closedir(d);
  }
  if (late) return std::string("This folder is very large (it took too long to count).") + kLargeTail;
  if (files >= lim.files) return fmt::format("This folder has more than {} files.{}", lim.files, kLargeTail);
  // The division turns bytes into the printed figure: the default 53687091200 / 2^30 gives 50.
  if (bytes >= lim.bytes) return fmt::format("This folder is over {} GB.{}", lim.bytes / (1LL << 30), kLargeTail);
  return "";
}

std::string describeContents(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return "";
  int n = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    // Only a directory is left out: a plain file with a skipped name still counts, hence the stat.
    if (skippedDirName(name)) {
      struct stat st;
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    n++;
  }
  ::closedir(d);
  if (n == 0) return "";
  if (n == 1) return "It already contains 1 item. It will be copied to your other devices too.";
  return fmt::format("It already contains {} items. They will be copied to your other devices too.", n);
}

FolderCheck App::CheckFolder(const std::string& path) {
  if (isSourcePath(path)) {
    if (sourceAvailable && sourceAvailable(path)) return {eng_->pathConflict(path), ""};
    return {"This folder can only be synced in the app that offers it.", ""};
  }
  if (auto p = checkPath(path, dataDir_); !p.empty()) return {p, ""};
  if (auto c = eng_->pathConflict(path); !c.empty()) return {c, ""};
  // A link to a synced folder is that folder.
  std::string clean = cleanPath(path);
  if (std::string r = resolveExisting(clean); r != clean)
    if (auto c = eng_->pathConflict(r); !c.empty()) return {c, ""};
  // A size warning takes the place of the item count; the two are not shown together.
  if (auto w = sizeUp(path, sizeLimits); !w.empty()) return {"", w};
  return {"", describeContents(path)};
}

Status App::AddFolder(const std::string& path, const std::string& label) {
  if (isSourcePath(path)) return AddSourceFolder(path, label);
  std::string p = cleanPath(path);
  if (auto c = CheckFolder(p); !c.Problem.empty()) return fail(c.Problem);
  // The last path component serves as the name: "/home/a/Photos" gives "Photos". The root cannot
  // get here, as CheckFolder refused it.
  std::string name = label.empty() ? p.substr(p.rfind('/') + 1) : label;
  return eng_->AddFolder(randomID(), cleanLabel(name), p, homeRel(p), false);
}

Status App::JoinFolderMode(const std::string& id, const std::string& path, const std::string& mode) {
  bool source = isSourcePath(path);
  std::string p = source ? path : cleanPath(path);
  std::string label;
  int64_t bytes = 0;
  for (const auto& nf : eng_->NetworkFolders())
    if (nf.Info.ID == id) {
      label = nf.Info.Label;
      bytes = nf.Info.Bytes;
    }
  if (label.empty()) return fail("That folder is not offered by any device right now.");
  if (auto c = CheckFolder(p); !c.Problem.empty()) return fail(c.Problem);
  // An explicit "request" wins, and an empty mode lets device and size decide: on mobile,
  // 1073741825 bytes turn it on and exactly 1073741824 do not. Other mode texts leave it off.
  bool onRequest = false;
  if (mode == "request")
    onRequest = true;
  else if (mode.empty())
    onRequest = IsMobile() && bytes > 1'073'741'824;
  if (source) onRequest = false;
  // Keeps the id the network offers, where AddFolder draws a random one for a new folder.
  return eng_->AddFolder(id, label, p, homeRel(p), onRequest);
}

Status App::AddSourceFolder(const std::string& path, const std::string& label) {
  if (auto c = CheckFolder(path); !c.Problem.empty()) return fail(c.Problem);
  std::string name = label;
  // "source:photos" without a label is named "photos".
  if (name.empty()) name = isSourcePath(path) ? path.substr(std::string_view(kSourcePrefix).size()) : path;
  return eng_->AddFolder(randomID(), cleanLabel(name), path, "", false);
}

void App::RemoveFolder(const std::string& id) { eng_->RemoveFolder(id); }

void App::RescanFolders() {
  for (const auto& f : eng_->Folders()) f->requestScan();
}

}  // namespace qm
