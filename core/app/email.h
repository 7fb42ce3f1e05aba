// E-mail sign-in helpers: the address as the account service keys it, and
// the password verifier sent instead of the password.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qm {

// Surrounding white space removed, then each code point lower-cased (Unicode
// simple lower case: not ASCII-only and not case folding, so "ß" and "ẞ" meet
// but "SS" stays apart). Bytes that are not UTF-8 are kept as they are.
std::string NormaliseEmail(std::string_view email);

// Unicode white space (the White_Space property) removed from both ends.
std::string trimSpace(std::string_view s);

// Code points in s; a byte that is not part of valid UTF-8 counts as one.
size_t codePoints(std::string_view s);

// Argon2id (3 passes, 64 MiB, 4 lanes, 32 bytes) over the password exactly
// as typed, salted with the first 16 bytes of SHA-256 over the shared tag and
// the normalised address; unpadded base64url (43 characters). Costs 64 MiB
// and about a second: never on the GUI thread.
Result<std::string> passwordVerifier(std::string_view email, std::string_view password);

}  // namespace qm
