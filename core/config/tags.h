// Protocol constants shared by the program and quillmere-service: the fixed
// texts a device signs in front of a server's challenge, and the salt tag of
// the password verifier (the service keeps verifiers made with it). Changing
// one breaks every deployed client and service at once.
#pragma once

#include <string_view>

namespace qm {

// Signed before the account service's token challenge (13 bytes).
inline constexpr std::string_view kTokenChallengeTag = "quillmere-tok";
// Signed before the mesh session's nonce, account and device (12 bytes,
// ending in a line feed).
inline constexpr std::string_view kSessionAuthTag = "quillmere-m\n";
// Put before the normalised e-mail address in the password verifier's salt
// input (10 bytes, ending in a line feed).
inline constexpr std::string_view kEmailSaltTag = "qm-passwd\n";

static_assert(kTokenChallengeTag.size() == 13);
static_assert(kSessionAuthTag.size() == 12);
static_assert(kEmailSaltTag.size() == 10);

}  // namespace qm
