/*
 * Trims and lower-cases e-mail addresses and derives the password verifier from them. The text
 * helpers walk a string with decode, whose len is at least 1, so their loops always advance.
 * passwordVerifier normalises the address itself, so callers may pass it as typed.
 */
#include "core/app/email.h"

#include <glib.h>

#include "core/config/tags.h"
#include "platform/crypto/crypto.h"

namespace qm {

namespace {

// Decodes one UTF-8 code point at s[i]; -1 (and one byte) when invalid.
int32_t decode(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  int n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || (c >= 0xf8) || i + n > s.size()) return -1;
  // For "é", bytes c3 a9: 0xc3 & 0x1f = 3, then (3 << 6) | 0x29 = 0xe9.
  int32_t cp = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (int k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return -1;
  // Set only once every check has passed; after a -1 the caller moves on by a single byte.
  len = n;
  return cp;
}

bool whiteSpace(int32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  // end moves past each character that is not white space, so inner spaces stay: " a b " gives
  // start 1, end 4 and "a b".
  size_t start = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    size_t len = 0;
    int32_t c = decode(s, i, len);
    if (!whiteSpace(c)) {
      if (!seen) start = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? std::string(s.substr(start, end - start)) : std::string();
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++n) decode(s, i, len);
  return n;
}

std::string NormaliseEmail(std::string_view email) {
  std::string t = trimSpace(email), out;
  out.reserve(t.size());
  for (size_t i = 0, len = 0; i < t.size(); i += len) {
    int32_t c = decode(t, i, len);
    if (c < 0) {
      out += t[i];
      continue;
    }
    // Six bytes is the most GLib writes, and it adds no NUL, so n sets the length. The lower-case
    // form can differ in size: "ẞ" takes 3 bytes, "ß" 2.
    char buf[6];
    int n = g_unichar_to_utf8(g_unichar_tolower(static_cast<gunichar>(c)), buf);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> passwordVerifier(std::string_view email, std::string_view password) {
  // The salt comes from the address alone, so the same address and password always give the same
  // verifier. Changing the tag, the normalising or the Argon2 numbers changes the result for
  // existing passwords.
  std::string input(kEmailSaltTag);
  input += NormaliseEmail(email);
  auto digest = crypto::sha256(input);
  std::string salt(reinterpret_cast<const char*>(digest.data()), 16);
  auto key = crypto::argon2id(password, salt, 3, 65536, 4, 32);
  if (!key) return fail(Error::wrap("password verifier", key.error()));
  return crypto::base64Encode(*key, crypto::Base64::RawUrl);
}

}  // namespace qm
