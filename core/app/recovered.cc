#include "core/app/recovered.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "core/config/home.h"
#include "core/folder/entry.h"
#include "core/folder/trash.h"
#include "platform/base/file.h"
#include "platform/base/log.h"

namespace qm {

namespace {

int64_t millis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t mtimeMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Lexical containment of cleaned paths; "/" contains every absolute path.
bool sameOrInsideClean(const std::string& parent, const std::string& path) {
  if (path == parent) return true;
  if (parent == "/") return path.starts_with('/');
  return path.starts_with(parent) && path.size() > parent.size() && path[parent.size()] == '/';
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

}  // namespace

OJson RecoveredFile::toJson() const {
  OJson j = OJson::object();
  j["path"] = Path;
  j["folder"] = Folder;
  j["folder_id"] = FolderID;
  j["rel"] = Rel;
  j["name"] = Name;
  j["when"] = When;
  j["size"] = Size;
  j["expires"] = Expires;
  return j;
}

std::vector<RecoveredFile> Recovered(const std::string& dataDir,
                                     const std::vector<Folder>& folders) {
  std::map<std::string, std::string> labels;
  for (const auto& f : folders) labels[f.ID] = f.Label;

  std::vector<RecoveredFile> out;
  walkFiles(trashDir(dataDir), [&](const std::string& path, const std::string& rel,
                                   const struct stat& st) {
    auto first = rel.find('/');
    if (first == std::string::npos) return;  // directly in "trash"
    // A copy still on its way into the bin (or left by a crash) is no file of the user's.
    if (std::string_view(path).substr(path.rfind('/') + 1).starts_with(kTrashTmpPrefix)) return;
    RecoveredFile r;
    r.Path = path;
    r.FolderID = rel.substr(0, first);
    auto it = labels.find(r.FolderID);
    r.Folder = it != labels.end() ? it->second : "A folder no longer synced";
    r.Size = st.st_size;
    r.When = mtimeMillis(st);
    std::string rest = rel.substr(first + 1);
    auto last = rest.rfind('/');
    std::string dir = last == std::string::npos ? "" : rest.substr(0, last + 1);
    r.Name = last == std::string::npos ? rest : rest.substr(last + 1);
    std::string stem, stamp, ext;
    if (matchTrashName(r.Name, stem, stamp, ext)) {
      r.Name = stem + ext;
      if (auto t = parseTrashStamp(stamp)) r.When = millis(*t);
    }
    r.Rel = dir + r.Name;
    r.Expires = r.When + kRecoveredKeepMs;
    out.push_back(std::move(r));
  });
  std::sort(out.begin(), out.end(),
            [](const RecoveredFile& a, const RecoveredFile& b) { return a.When > b.When; });
  return out;
}

namespace {

// Non-directories below the directory fd (closed here) that Recovered lists;
// depth 0 is the bin itself, whose loose files belong to no folder. Uses the
// entry types readdir gives, so no file is stat'ed: the window counts the bin
// on every poll.
size_t countBin(int fd, int depth) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  size_t n = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    bool dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      dir = S_ISDIR(st.st_mode);
    }
    if (dir) {
      int sub = ::openat(::dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) n += countBin(sub, depth + 1);
    } else if (depth > 0 && !name.starts_with(kTrashTmpPrefix)) {
      n++;
    }
  }
  ::closedir(d);
  return n;
}

}  // namespace

size_t RecoveredCount(const std::string& dataDir) {
  int fd = ::open(trashDir(dataDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : countBin(fd, 0);
}

Result<std::string> RestoreRecovered(const std::string& dataDir,
                                     const std::vector<Folder>& folders, const std::string& path,
                                     const std::function<void()>& notify) {
  auto list = Recovered(dataDir, folders);
  auto entry = std::find_if(list.begin(), list.end(),
                            [&](const RecoveredFile& r) { return r.Path == path; });
  if (entry == list.end()) return fail("That recovered file is no longer there.");
  auto folder = std::find_if(folders.begin(), folders.end(),
                             [&](const Folder& f) { return f.ID == entry->FolderID; });
  if (folder == folders.end()) return fail("Its folder is no longer synced on this device.");
  // A bin name of a hand-made file can reduce to "" or ".."; never let it
  // place the file outside its folder.
  if (!safeRel(entry->Rel)) return fail("That recovered file has a name that cannot be restored.");
  // Source folders ("source:...") have no place on disk to restore into.
  if (!folder->Path.starts_with('/')) return fail("That folder cannot take restored files.");

  std::string dest = joinPath(folder->Path, entry->Rel);
  auto slash = dest.rfind('/');
  std::string parent = dest.substr(0, slash);
  std::string stem, ext;
  splitExt(dest.substr(slash + 1), stem, ext);
  auto exists = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  if (exists(dest)) {
    dest = joinPath(parent, stem + " (recovered)" + ext);
    for (int n = 2; exists(dest); n++)
      dest = joinPath(parent, fmt::format("{} (recovered {}){}", stem, n, ext));
  }

  QM_TRY(makeDirs(parent, 0755));
  if (::rename(path.c_str(), dest.c_str()) != 0) {
    // Another file system: a copy that never shows partly under its name in
    // the synced folder, and never takes the name of a file made meanwhile.
    CopyOptions opt;
    opt.tmpPrefix = std::string(kTrashTmpPrefix);
    QM_TRY(copyFile(path, dest, opt));
    if (::unlink(path.c_str()) != 0)
      log::warn("restored {} but could not remove it from the recovery bin: {}", dest, errnoError("remove " + path).message());
  }
  if (notify) notify();
  return dest;
}

Status DeleteRecovered(const std::string& dataDir, const std::string& path,
                       const std::function<void()>& notify) {
  std::string bin = cleanPath(trashDir(dataDir));
  std::string target = cleanPath(path);
  if (!sameOrInsideClean(bin, target)) return fail("not a recovered file");
  // A symbolic link to a directory inside the bin must not reach outside it.
  if (target != bin) {
    std::string realBin = realPath(bin);
    std::string realParent = realPath(target.substr(0, target.rfind('/')));
    if (!realBin.empty() && !realParent.empty() && !sameOrInsideClean(realBin, realParent))
      return fail("not a recovered file");
  }
  Status st = ok();
  if (::unlink(target.c_str()) != 0) {
    int e = errno;
    if (e == EISDIR || e == EPERM) {
      if (::rmdir(target.c_str()) != 0) st = fail(errnoError("remove " + target));
    } else {
      st = fail(errnoError("remove " + target, e));
    }
  }
  if (notify) notify();
  return st;
}

}  // namespace qm
