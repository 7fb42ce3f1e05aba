// Key-file encoding on platforms without a key store: the seed is kept
// unprotected, and the prefix names that form so that a protected form can
// be told apart later.
#include "core/connect/identity.h"

namespace qm {

namespace {
constexpr std::string_view kPlainPrefix = "plain1:";
}

std::string protectKey(std::span<const uint8_t> seed) {
  return std::string(kPlainPrefix) + crypto::base64Encode(crypto::bytesView(seed), crypto::Base64::Std);
}

Result<std::string> unprotectKey(std::string_view data) {
  if (!data.starts_with(kPlainPrefix)) return fail("unknown key format");
  return crypto::base64Decode(data.substr(kPlainPrefix.size()), crypto::Base64::Std);
}

}  // namespace qm
