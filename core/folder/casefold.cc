/*
 * Swaps or lowers the case of names, one UTF-8 character at a time, and uses swapped names to
 * learn whether a directory ignores case. Both conversions loop over decode and encode and share
 * one locale. The directory check hands entries to judge until one gives a verdict, then falls
 * back on the directory's own name within its parent.
 */
#include "core/folder/casefold.h"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <optional>

#include "platform/base/file.h"

namespace qm {

locale_t utf8Locale() {
  // Built on the first call, then shared and never freed, so callers must not free it.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", locale_t(0));
  }();
  return loc;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = s[i];
  size_t len;
  if (c < 0x80) {
    cp = c;
    // C0 and C1 could only begin an overlong form, so two-byte leads start at C2.
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string is invalid; callers then copy its first byte as
  // it is.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = s[i + k];
    if ((b & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: C3 89 gives 3, then 3 * 64 + 9 = C9 hex.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Same-file test of name and its twin inside dir: nullopt when undecided.
std::optional<bool> judge(const std::string& dir, const std::string& name) {
  std::string twin = swapCase(name);
  // A name without letters, such as 2024, is its own twin and proves nothing.
  if (twin == name) return std::nullopt;
  struct stat a, b;
  if (::lstat(joinPath(dir, name).c_str(), &a) != 0) return std::nullopt;
  if (::stat(joinPath(dir, twin).c_str(), &b) != 0) return false;
  // Finding the twin is not enough: a case-sensitive directory can hold both readme and README as
  // separate files.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string swapCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t n = decode(name, i, cp);
    if (n == 0) {
      out.push_back(name[i++]);
      continue;
    }
    wint_t w = static_cast<wint_t>(cp);
    wint_t t = iswupper_l(w, loc) ? towlower_l(w, loc) : towupper_l(w, loc);
    encode(out, static_cast<char32_t>(t));
    i += n;
  }
  return out;
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    // Appended to a new string because the length can change: the three-byte Kelvin sign lowers to
    // a one-byte k.
    encode(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    i += n;
  }
  return out;
}

bool caseInsensitive(const std::string& path) {
  if (DIR* d = ::opendir(path.c_str())) {
    std::optional<bool> verdict;
    int seen = 0;
    while (seen < 64 && !verdict) {
      dirent* e = ::readdir(d);
      if (!e) break;
      std::string_view nm = e->d_name;
      if (nm == "." || nm == "..") continue;
      ++seen;
      verdict = judge(path, std::string(nm));
    }
    ::closedir(d);
    if (verdict) return *verdict;
  }
  // Trailing slashes go first, or the last component would be empty: /srv/data/ is tried as data
  // within /srv. The root keeps its slash, has an empty name and so ends as false.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return judge(".", p).value_or(false);
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  return judge(parent, p.substr(slash + 1)).value_or(false);
}

}  // namespace qm
