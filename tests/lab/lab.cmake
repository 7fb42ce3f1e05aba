# Lab helpers (network namespaces) for the tests under tests/lab, and the
# headless runner that runs one node inside a namespace.
add_library(qm_lab STATIC ${CMAKE_CURRENT_SOURCE_DIR}/lab/netlab.cc)
target_link_libraries(qm_lab PUBLIC qm_crypto)
foreach(src ${QM_TEST_SRC})
  file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
  if(rel MATCHES "^lab/")
    get_filename_component(dir ${rel} DIRECTORY)
    get_filename_component(name ${rel} NAME_WE)
    string(REPLACE "/" "_" tname "${dir}_${name}")
    target_link_libraries(${tname} PRIVATE qm_lab)
    target_compile_definitions(${tname} PRIVATE QMNODE_PATH="$<TARGET_FILE:qmnode>")
    add_dependencies(${tname} qmnode)
  endif()
endforeach()

# Integration tests that run whole devices as qmnode processes on loopback.
foreach(t integration_crash_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE QMNODE_PATH="$<TARGET_FILE:qmnode>")
    add_dependencies(${t} qmnode)
  endif()
endforeach()

add_executable(qmnode ${CMAKE_CURRENT_SOURCE_DIR}/lab/qmnode.cc)
target_link_libraries(qmnode PRIVATE qm_core)

# The connector's lab test signs devices in through quillmere-service.
if(TARGET lab_connector_lab_test AND TARGET quillmere-service)
  add_dependencies(lab_connector_lab_test quillmere-service)
  target_compile_definitions(lab_connector_lab_test PRIVATE QM_SERVICE_BIN="$<TARGET_FILE:quillmere-service>")
endif()
