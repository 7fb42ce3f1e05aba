// Addresses of the installation's web pages; a build may set its own.
#pragma once

#ifndef QM_HELP_URL
#define QM_HELP_URL "https://quillmere.app/help"
#endif
#ifndef QM_SUPPORT_URL
#define QM_SUPPORT_URL "https://account.quillmere.app/support"
#endif
#ifndef QM_ACCOUNT_URL
#define QM_ACCOUNT_URL "https://account.quillmere.app/"
#endif
#ifndef QM_PRIVACY_URL
#define QM_PRIVACY_URL "https://quillmere.app/privacy"
#endif

namespace qm::gui {

inline constexpr const char* kHelpUrl = QM_HELP_URL;
// The account system's support page; About adds "app=quillmere".
inline constexpr const char* kSupportUrl = QM_SUPPORT_URL;
inline constexpr const char* kPrivacyUrl = QM_PRIVACY_URL;
// Where the account is managed ("Manage account").
inline constexpr const char* kAccountUrl = QM_ACCOUNT_URL;

}  // namespace qm::gui
