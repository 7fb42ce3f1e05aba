/*
 * Finds out where and on what the program runs, and turns folder labels and relative paths into
 * local paths. The path functions work on text alone: relTo compares two paths after cleanPath has
 * normalised them, and homeRel applies it to the home folder. defaultJoinPath goes the other way
 * and uses a relative path only when safeRel accepts it, otherwise the label as cleanLabel returns
 * it. Apart from a constant table of white space, no state is kept between calls.
 */
#include "core/config/home.h"

#include <glob.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/config/paths.h"
#include "platform/base/file.h"

namespace qm {

namespace {

// An unset variable and an empty one look the same to callers. The text is copied at once because
// a later change to the environment may invalidate the pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
void cutUtf8(std::string& s, size_t n) {
  if (s.size() <= n) return;
  // Steps back from the first dropped byte to the start of its character: with n = 120 and a
  // two-byte character at 119 and 120, 119 bytes remain.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  s.resize(end);
}

// Unicode white space in UTF-8 (what a TrimSpace of the label removes).
const std::vector<std::string_view>& unicodeSpaces() {
  static const std::vector<std::string_view> v = {
      " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  return v;
}

// Byte length of the white-space character at the front / back of s, or 0.
size_t spaceAtFront(std::string_view s) {
  for (auto sp : unicodeSpaces())
    if (s.starts_with(sp)) return sp.size();
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  // A match at the end is a whole character in valid UTF-8, because the entries begin with an
  // ASCII or lead byte, neither of which occurs inside another character.
  for (auto sp : unicodeSpaces())
    if (s.ends_with(sp)) return sp.size();
  return 0;
}

}  // namespace

Result<std::string> HomeDir() {
  // Inside a snap, HOME points to the snap's private folder, so the real one must be asked for
  // first.
  if (auto snap = env("SNAP_REAL_HOME"); !snap.empty()) return snap;
  if (auto home = env("HOME"); !home.empty()) return home;
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
  // getpwuid_r also returns 0 when the user has no entry, and then res is null. The directory
  // string lies in buf, so it is copied before returning.
  if (rc == 0 && res && res->pw_dir && *res->pw_dir) return std::string(res->pw_dir);
  return fail("the home folder is not known");
}

std::string platformName() {
  if (auto p = env("QMP_PLATFORM"); !p.empty()) return p;
  glob_t g{};
  // glob returns 0 only when something matched. The battery is tested before the container mark,
  // so a container that sees a laptop's battery reports "linux-laptop".
  bool battery = ::glob("/sys/class/power_supply/BAT*", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  if (battery) return "linux-laptop";
  if (!pathExists("/.dockerenv")) return "linux-desktop";
  return "linux-server";
}

bool IsMobile() {
  // Detection yields only "linux-" names, so this is true only when QMP_PLATFORM supplies a mobile
  // one.
  auto p = platformName();
  return p.starts_with("android-") || p.starts_with("ios-");
}

std::string randomID() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on from got
    // until the buffer is full.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing sensible can go on
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  bool abs = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the last component is reached as well. Leading, doubled
  // and trailing slashes give empty parts, which are dropped: "/a/./b//../c/" becomes "/a/c".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the component before it. With nothing left to remove, an absolute path stays
      // at the root, so "/../a" gives "/a", while a relative path keeps it, so "../../a" is
      // unchanged.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path that cancels out, such as "a/..", ends here; an absolute one still holds its
  // "/".
  if (out.empty()) out = ".";
  return out;
}

std::string relTo(const std::string& home, const std::string& path) {
  // A path that does not start with "/", such as a "source:" one, has no place below the home
  // folder.
  if (home.empty() || !home.starts_with('/') || !path.starts_with('/')) return "";
  std::string h = cleanPath(home), p = cleanPath(path);
  if (p == h) return "";
  // The root already ends in a slash, so the test below, which expects a slash after the prefix,
  // would fail for it.
  if (h == "/") return p.substr(1);
  // The slash test keeps "/home/u2/x" from counting as inside "/home/u". The index is in range
  // because p starts with h and differs from it, so it is longer.
  if (p.starts_with(h) && p[h.size()] == '/') return p.substr(h.size() + 1);
  return "";  // outside: the relative path would begin with ".."
}

std::string homeRel(const std::string& path) {
  auto home = HomeDir();
  if (!home) return "";
  std::string rel = relTo(*home, path);
  if (rel.starts_with("..")) return "";
  return rel;
}

std::string defaultJoinPath(const std::string& label, const std::string& rel) {
  std::string home;
  if (auto h = HomeDir()) home = *h;
  // A checked relative path keeps its nesting, so "work/notes" lands at the same place below this
  // home folder. One such as "../x" is refused and the label decides.
  if (safeRel(rel)) return joinPath(home, rel);
  return joinPath(home, cleanLabel(label));
}

std::string cleanLabel(std::string_view label) {
  std::string s;
  s.reserve(label.size());
  for (char ch : label) {
    auto c = static_cast<unsigned char>(ch);
    // The replaced characters are ASCII, so bytes of multi-byte characters pass untouched. Control
    // characters below 32 are dropped, not replaced: "a:b" with a line feed at its end becomes
    // "a_b".
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        s.push_back('_');
        break;
      default:
        if (c >= 32) s.push_back(ch);
    }
  }
  // Both trims repeat until neither changes anything: a single pass of each
  // would let a label such as "<no-break space>..<no-break space>" come out
  // as "..", which joined to the home folder names its parent.
  std::string_view v = s;
  // Starting one above the size forces a first round. For the label described above, round one
  // removes the two no-break spaces (6 bytes to 2), round two the dots, and round three finds no
  // change and ends the loop.
  for (size_t before = v.size() + 1; before != v.size();) {
    before = v.size();
    while (!v.empty() && (v.front() == '.' || v.front() == ' ')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
    for (size_t n; (n = spaceAtFront(v)) > 0;) v.remove_prefix(n);
    for (size_t n; (n = spaceAtBack(v)) > 0;) v.remove_suffix(n);
  }
  std::string out(v);
  if (out.empty()) out = "Shared folder";
  // Cut after trimming, so the limit applies to what is kept of the label and not to leading dots
  // or spaces.
  cutUtf8(out, 120);
  return out;
}

}  // namespace qm
