# Browser sign-in: the build's provider table, the loopback server's library
# and the Unicode tables of e-mail normalisation.
#
# The table is core/app/providers.json with the client IDs (and Google's
# secret) of these settings written in; a row left without a client ID is
# hidden. They are registered with each provider for the product:
#   -DQM_GOOGLE_CLIENT_ID=... -DQM_GOOGLE_CLIENT_SECRET=...
#   -DQM_APPLE_CLIENT_ID=... -DQM_MICROSOFT_CLIENT_ID=...
set(QM_GOOGLE_CLIENT_ID "" CACHE STRING "Google OAuth client ID for browser sign-in")
set(QM_GOOGLE_CLIENT_SECRET "" CACHE STRING "Google OAuth client secret issued with the client ID")
set(QM_APPLE_CLIENT_ID "" CACHE STRING "Sign in with Apple services identifier")
set(QM_MICROSOFT_CLIENT_ID "" CACHE STRING "Microsoft identity platform application (client) ID")

set(QM_PROVIDERS_JSON ${CMAKE_SOURCE_DIR}/core/app/providers.json)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_PROVIDERS_JSON})
file(READ ${QM_PROVIDERS_JSON} qm_table)
string(JSON qm_rows LENGTH "${qm_table}")
math(EXPR qm_last "${qm_rows} - 1")
foreach(i RANGE ${qm_last})
  string(JSON qm_id GET "${qm_table}" ${i} id)
  string(TOUPPER "${qm_id}" qm_up)
  if(DEFINED QM_${qm_up}_CLIENT_ID)
    string(JSON qm_table SET "${qm_table}" ${i} client_id "\"${QM_${qm_up}_CLIENT_ID}\"")
  endif()
  if(DEFINED QM_${qm_up}_CLIENT_SECRET AND NOT QM_${qm_up}_CLIENT_SECRET STREQUAL "")
    string(JSON qm_table SET "${qm_table}" ${i} client_secret "\"${QM_${qm_up}_CLIENT_SECRET}\"")
  endif()
endforeach()
set(QM_PROVIDERS_GEN ${CMAKE_BINARY_DIR}/generated/core/app/provider_table.inc)
file(CONFIGURE OUTPUT ${QM_PROVIDERS_GEN} CONTENT "R\"qmjson(${qm_table})qmjson\"\n" @ONLY)
target_include_directories(qm_app PRIVATE ${CMAKE_BINARY_DIR}/generated)

pkg_check_modules(QM_LOOPBACK_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(qm_http PUBLIC PkgConfig::QM_LOOPBACK_HTTPLIB)
pkg_check_modules(QM_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(qm_app PUBLIC PkgConfig::QM_GLIB)
