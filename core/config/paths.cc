/*
 * Decides whether a relative path may be used as an index key or below a synced folder. safeRel
 * first tests the text as a whole, lets validUtf8 check its bytes, and then walks the components
 * one by one. Both functions look only at the text, not at the disk.
 */
#include "core/config/paths.h"

#include <cstdint>

namespace qm {

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF,
    // so they fall through to the failure together with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values above U+10FFFF are invalid.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool safeRel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  // A NUL byte would cut the path short at every system call.
  if (rel.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (!validUtf8(rel)) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view comp = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // Whole components are compared, so "a//b", "a/" and "a/../b" fail while "..a" passes.
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace qm
