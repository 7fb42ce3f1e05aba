/*
 * Puts files into the recovery bin under time-stamped names, reads those stamps back and prunes
 * what has aged out. moveToTrash and keepInTrash share intoTrash, which tries numbered names until
 * one is free and then renames, links or copies the file there. The stamp that trashStamp writes
 * is read back by trashedAt through parseTrashStamp, so the two layouts have to stay in step.
 * walkFiles carries both the temp sweep and the pruning, and binChanges counts changes to the bins
 * for trashChanges.
 */
#include "core/folder/trash.h"

#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "core/folder/entry.h"
#include "platform/base/crashpoint.h"
#include "platform/base/file.h"
#include "platform/crypto/crypto.h"

namespace qm {

namespace {

constexpr int kMaxNumber = 998;

// Nothing here checks the length of s, so the caller must make sure that from + n lies inside it;
// parseTrashStamp does so by demanding exactly 19 characters first. On false, out holds what was
// read so far.
bool digits(std::string_view s, size_t from, size_t n, int& out) {
  out = 0;
  for (size_t i = from; i < from + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// month must be 1 to 12, since it indexes the table directly. February has 29 days in 2024 and
// 2000 but 28 in 1900.
int daysIn(int year, int month) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : d[month - 1];
}

SysTime mtimeOf(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Taken unless its status says plainly that nothing is there.
bool taken(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// " (dddd-dd-dd dd-dd-dd)" ends s.
bool endsWithStampGroup(std::string_view s) {
  // 22 is the space, the two parentheses and the 19 characters of the stamp. The test is for shape
  // alone: " (2024-99-99 99-99-99)" passes here, while parseTrashStamp rejects it.
  if (s.size() < 22 || !s.ends_with(')')) return false;
  std::string_view g = s.substr(s.size() - 22);
  if (g[0] != ' ' || g[1] != '(') return false;
  static constexpr std::string_view shape = "dddd-dd-dd dd-dd-dd";
  for (size_t i = 0; i < shape.size(); i++) {
    char c = g[2 + i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

}  // namespace

bool matchTrashName(std::string_view name, std::string& stem, std::string& stamp,
                    std::string& ext) {
  // The pattern's stem is greedy, so the form without an extension wins
  // whenever the whole name ends with the stamp group.
  if (endsWithStampGroup(name)) {
    stem = std::string(name.substr(0, name.size() - 22));
    stamp = std::string(name.substr(name.size() - 20, 19));
    ext.clear();
    return true;
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || !endsWithStampGroup(name.substr(0, dot))) return false;
  // With "a (2024-05-06 07-08-09).txt" dot is 23, so the stem is 1 character long and the stamp
  // starts at 3, just past the parenthesis. endsWithStampGroup accepted the part before dot, so
  // dot is at least 22 and neither subtraction wraps.
  stem = std::string(name.substr(0, dot - 22));
  stamp = std::string(name.substr(dot - 20, 19));
  ext = std::string(name.substr(dot));
  return true;
}

std::string trashDir(const std::string& dataDir) { return joinPath(dataDir, "trash"); }

std::string trashStamp(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}-{:02d}-{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<SysTime> parseTrashStamp(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != '-' ||
      s[16] != '-')
    return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) ||
      !digits(s, 11, 2, h) || !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return std::nullopt;
  // The month is tested before daysIn runs; in the other order, month 0 or 13 would read outside
  // its table. mktime would turn 30 February into a date in March, so such stamps have to be
  // refused here.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // -1 lets mktime work out whether daylight saving time applied on that date. The 0 left by tm{}
  // would mean standard time and could shift summer stamps by an hour.
  tm.tm_isdst = -1;
  std::time_t tt = ::mktime(&tm);
  if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt);
}

// The last dot decides: "a.tar.gz" gives "a.tar" and ".gz", and ".profile" gives an empty stem and
// ".profile". stem + ext is the base name again in either branch.
void splitExt(std::string_view base, std::string& stem, std::string& ext) {
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    stem = std::string(base);
    ext.clear();
  } else {
    stem = std::string(base.substr(0, dot));
    ext = std::string(base.substr(dot));
  }
}

namespace {

// Copies src to target by way of a temporary name in the bin, so a crash
// never leaves a partial file under a bin name. False: target was taken
// meanwhile (nothing left behind).
Result<bool> copyIntoBin(const std::string& src, const std::string& target) {
  CopyOptions opt;
  opt.tmpPrefix = std::string(kTrashTmpPrefix);
  opt.crashPoint = "trash.copied";
  auto st = copyFile(src, target, opt);
  if (!st && st.error().isKind(ErrorKind::Exists)) return false;
  if (!st) return fail(st.error());
  return true;
}

// Errors of link(2) that mean "no hard link here": another file system, or
// one without hard links.
bool noHardLink(int e) { return e == EXDEV || e == EPERM || e == EMLINK || e == ENOTSUP || e == ENOSYS; }

Result<std::string> intoTrash(const std::string& dataDir, const std::string& folderID,
                              const std::string& folderPath, const std::string& rel, SysTime now,
                              bool keepSource) {
  // Both come from outside this device; neither may lead out of the bin.
  if (!safeRel(rel)) return fail("bad path");
  if (!safeRel(folderID) || folderID.find('/') != std::string::npos) return fail("bad folder ID");

  std::string src = joinPath(folderPath, rel);
  auto slash = rel.rfind('/');
  std::string dirPart = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  std::string stem, ext;
  splitExt(base, stem, ext);
  std::string stamp = trashStamp(now);
  std::string binDir = joinPath(joinPath(trashDir(dataDir), folderID), dirPart);

  bool made = false;
  for (int n = 1; n <= kMaxNumber; n++) {
    std::string name = n == 1 ? fmt::format("{} ({}){}", stem, stamp, ext)
                              : fmt::format("{} ({} {}){}", stem, stamp, n, ext);
    std::string target = joinPath(binDir, name);
    // A name can still be taken after this check; link, RENAME_NOREPLACE and copyIntoBin report
    // that, and the loop then goes on to the next n.
    if (taken(target)) continue;
    if (!made) {
      QM_TRY(makeDirs(binDir, 0755));
      made = true;
    }
    if (keepSource) {
      // A second name for the same bytes: instant, and needs no free space.
      if (::link(src.c_str(), target.c_str()) == 0) return target;
      int e = errno;
      if (e == EEXIST) continue;
      if (!noHardLink(e)) return fail(errnoError("link " + src, e));
      auto copied = copyIntoBin(src, target);
      if (!copied) return fail(copied.error());
      if (!*copied) continue;
      return target;
    }
    // No-replace, so a bin file that appeared since the check is never lost.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    if (errno == EEXIST) continue;
    if (errno == EINVAL && ::rename(src.c_str(), target.c_str()) == 0) return target;
    // Reached when the rename fails for another reason, such as EXDEV for a bin on another file
    // system. The source is unlinked after the copy has succeeded, so a failed copy leaves it in
    // place; a failed unlink leaves the file in both places and returns an error.
    auto copied = copyIntoBin(src, target);
    if (!copied) return fail(copied.error());
    if (!*copied) continue;
    if (::unlink(src.c_str()) != 0) return fail(errnoError("remove " + src));
    return target;
  }
  return fail(fmt::format("the recovery bin has no free name for {} at {}", base, stamp));
}

}  // namespace

namespace {
// Atomic because pruning runs without the folder lock that moveToTrash is called under, and the
// bins of all folders share this one count.
std::atomic<uint64_t> binChanges{0};
}  // namespace

uint64_t trashChanges() { return binChanges.load(); }

Result<std::string> moveToTrash(const std::string& dataDir, const std::string& folderID,
                                const std::string& folderPath, const std::string& rel, SysTime now) {
  auto r = intoTrash(dataDir, folderID, folderPath, rel, now, false);
  binChanges++;  // a failure may have left a copy behind too
  return r;
}

Result<std::string> keepInTrash(const std::string& dataDir, const std::string& folderID,
                                const std::string& folderPath, const std::string& rel, SysTime now) {
  auto r = intoTrash(dataDir, folderID, folderPath, rel, now, true);
  binChanges++;
  return r;
}

void sweepTrashTemps(const std::string& dataDir, const std::string& folderID) {
  if (!safeRel(folderID) || folderID.find('/') != std::string::npos) return;
  walkFiles(joinPath(trashDir(dataDir), folderID), [](const std::string& path, const std::string&,
                                                      const struct stat& st) {
    std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (S_ISREG(st.st_mode) && name.starts_with(kTrashTmpPrefix)) ::unlink(path.c_str());
  });
}

SysTime trashedAt(std::string_view name, const struct stat& st) {
  auto open = name.rfind(" (");
  // The length test makes sure substr yields a full stamp. A number behind it doesn't matter: "a
  // (2024-05-06 07-08-09 2).txt" is read up to the seconds.
  if (open != std::string_view::npos && name.size() - (open + 2) >= 19) {
    if (auto t = parseTrashStamp(name.substr(open + 2, 19))) return *t;
  }
  return mtimeOf(st);
}

void walkFiles(const std::string& root,
               const std::function<void(const std::string&, const std::string&,
                                        const struct stat&)>& fn) {
  std::function<void(const std::string&, const std::string&)> walk =
      [&](const std::string& dir, const std::string& relDir) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        // The names are collected and the directory closed before going down, so a deep tree holds
        // one DIR open at a time, and a callback that unlinks files, as in pruneTrash, doesn't
        // disturb a running readdir.
        std::vector<std::string> names;
        while (struct dirent* de = ::readdir(d)) {
          std::string_view n = de->d_name;
          if (n == "." || n == "..") continue;
          names.emplace_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) {
          std::string p = joinPath(dir, n);
          std::string r = relDir.empty() ? n : relDir + "/" + n;
          struct stat st;
          if (::lstat(p.c_str(), &st) != 0) continue;
          if (S_ISDIR(st.st_mode))
            walk(p, r);
          else
            fn(p, r, st);
        }
      };
  walk(root, "");
}

void pruneTrash(const std::string& dataDir, SysTime now) {
  SysTime cutoff = now - kTrashKeep;
  walkFiles(trashDir(dataDir), [&](const std::string& path, const std::string&,
                                   const struct stat& st) {
    auto slash = path.rfind('/');
    std::string_view name = std::string_view(path).substr(slash + 1);
    // A file exactly at the cutoff stays. The count moves when the unlink succeeded, so a run that
    // prunes nothing leaves kept counts valid.
    if (trashedAt(name, st) < cutoff && ::unlink(path.c_str()) == 0) binChanges++;
  });
}

}  // namespace qm
