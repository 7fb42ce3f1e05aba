# ID-token verification and the SMTP mailer: the parts of the service that
# talk to sign-in providers and mail servers (libcurl, GnuTLS), in a library
# of their own so their tests build without the rest of the service.
include_guard(GLOBAL)
pkg_check_modules(QM_CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(qm_svc_auth STATIC ${CMAKE_SOURCE_DIR}/service/idtoken.cc ${CMAKE_SOURCE_DIR}/service/smtp.cc)
target_link_libraries(qm_svc_auth PUBLIC qm_crypto PkgConfig::QM_CURL PkgConfig::GNUTLS)
