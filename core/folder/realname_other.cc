// How a name is spelled on disk, for folders on case-insensitive file systems.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include "core/folder/casefold.h"
#include "core/folder/folder.h"

namespace qm {

namespace {

// Next code point of s at i (advancing i); an invalid byte stands for itself
// with the high bit set past the Unicode range, so it only equals itself.
char32_t nextRune(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) return ++i, c;
  size_t len;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
  else return ++i, 0x200000 + c;
  if (i + len > s.size()) return ++i, 0x200000 + c;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = s[i + k];
    if ((b & 0xC0) != 0x80) return ++i, 0x200000 + c;
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool runeFoldEq(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a >= 0x110000 || b >= 0x110000) return false;
  locale_t loc = utf8Locale();
  wint_t x = static_cast<wint_t>(a), y = static_cast<wint_t>(b);
  return towlower_l(x, loc) == towlower_l(y, loc) || towupper_l(x, loc) == towupper_l(y, loc);
}

// Equal under simple Unicode case folding, rune by rune.
bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (!runeFoldEq(nextRune(a, i), nextRune(b, j))) return false;
  return i == a.size() && j == b.size();
}

}  // namespace

Result<std::string> FolderState::realName(const std::string& dir, const std::string& name) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::string();
    return fail(errnoError("open " + dir, e));
  }
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail(errnoError("open " + dir));
  fd.release();  // the DIR owns it now
  // readdir fetches the names in large batches from the kernel.
  std::string folded;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return fail(errnoError("read " + dir, e));
      return folded;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    if (n == name) {
      ::closedir(d);
      return name;
    }
    if (folded.empty() && foldEqual(n, name)) folded = n;
  }
}

}  // namespace qm
