# The test OpenID provider and SMTP sink, and the tests of the service's
# ID-token and SMTP code that use them.
pkg_check_modules(QM_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(qm_testsupport_auth STATIC ${CMAKE_CURRENT_LIST_DIR}/oidc_provider.cc
  ${CMAKE_CURRENT_LIST_DIR}/smtp_sink.cc)
target_link_libraries(qm_testsupport_auth PUBLIC qm_testsupport qm_crypto qm_http PkgConfig::QM_HTTPLIB PkgConfig::GNUTLS)
foreach(t service_idtoken_test service_smtp_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE qm_svc_auth qm_testsupport_auth)
  endif()
endforeach()
# The program's sign-in tests: the test provider and a browser (cpp-httplib),
# and quillmere-service when it is built.
foreach(t core_app_signin_test core_app_email_signin_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE qm_testsupport_auth)
    if(TARGET quillmere-service)
      add_dependencies(${t} quillmere-service)
      target_compile_definitions(${t} PRIVATE QM_SERVICE_BIN="$<TARGET_FILE:quillmere-service>")
    endif()
  endif()
endforeach()
