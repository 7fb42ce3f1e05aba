# Tests of the real program: where it, its peer runner and its data files are.
if(TARGET gui_program_test)
  target_compile_definitions(gui_program_test PRIVATE
    QUILLMERE_PATH="$<TARGET_FILE:quillmere>" QMNODE_PATH="$<TARGET_FILE:qmnode>")
  add_dependencies(gui_program_test quillmere qmnode)
endif()
if(TARGET gui_data_files_test)
  target_compile_definitions(gui_data_files_test PRIVATE
    QM_BUILD_DIR="${CMAKE_BINARY_DIR}" QM_CMAKE="${CMAKE_COMMAND}")
  add_dependencies(gui_data_files_test quillmere)
endif()
# The folders page against a real core and a qmnode peer.
if(TARGET gui_folders_test)
  target_compile_definitions(gui_folders_test PRIVATE QMNODE_PATH="$<TARGET_FILE:qmnode>")
  add_dependencies(gui_folders_test qmnode)
endif()
# The welcome and account pages against quillmere-service, when it is built (else
# QM_SERVICE_BINARY names one).
foreach(t gui_welcome_test gui_account_test)
  if(TARGET ${t} AND TARGET quillmere-service)
    target_compile_definitions(${t} PRIVATE QM_SERVICE_BIN="$<TARGET_FILE:quillmere-service>")
    add_dependencies(${t} quillmere-service)
  endif()
endforeach()
# The browser sign-in's test provider.
if(TARGET gui_welcome_test)
  target_link_libraries(gui_welcome_test PRIVATE qm_testsupport_auth)
endif()
# The computers page removes a device through quillmere-service.
if(TARGET gui_devices_test AND TARGET quillmere-service)
  target_compile_definitions(gui_devices_test PRIVATE QM_SERVICE_BIN="$<TARGET_FILE:quillmere-service>")
  add_dependencies(gui_devices_test quillmere-service)
endif()
