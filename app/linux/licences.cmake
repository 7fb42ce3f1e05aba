# Writes the licences text from the Debian copyright files of the libraries
# the program links, with the common licences they refer to inlined and the
# versions from pkg-config. Run as: cmake -DOUT=... -DPKG_CONFIG=...
# -DCXX=... -DCXX_VERSION=... -DCOMPONENTS="Name|pkg-config module|header or empty,..." -P licences.cmake
cmake_minimum_required(VERSION 3.20)

function(owner_package file out)
  file(REAL_PATH "${file}" real)
  execute_process(COMMAND dpkg -S "${real}" OUTPUT_VARIABLE line RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    # usrmerge: dpkg may know the file under /lib
    string(REGEX REPLACE "^/usr/lib/" "/lib/" alt "${real}")
    execute_process(COMMAND dpkg -S "${alt}" OUTPUT_VARIABLE line RESULT_VARIABLE rc ERROR_QUIET)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "licences: no Debian package owns ${real}")
  endif()
  string(REGEX REPLACE "[:,].*" "" pkg "${line}")
  set(${out} "${pkg}" PARENT_SCOPE)
endfunction()

function(library_file module out)
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir ${module} OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${PKG_CONFIG} --libs-only-l ${module} OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The module's own library is its first -l (the rest are its dependencies).
  string(REGEX MATCH "-l([^ ]+)" m "${libs}")
  set(${out} "${libdir}/lib${CMAKE_MATCH_1}.so" PARENT_SCOPE)
endfunction()

set(rule "================================================================================")
set(text "Quillmere for Linux includes the following open-source software, each under its own licence, given below. \
The source code of each component is available as the Debian source package of the version named in its section, \
and from the project named in its copyright notice.\n")

macro(section name version pkg)
  set(copyright /usr/share/doc/${pkg}/copyright)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "licences: ${copyright} is missing")
  endif()
  file(READ ${copyright} body)
  string(APPEND text "\n${rule}\n${name} ${version}\n${rule}\n\n${body}")
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9+-]+(\\.[0-9]+)*" refs "${body}")
  list(REMOVE_DUPLICATES refs)
  foreach(ref ${refs})
    if(EXISTS ${ref} AND NOT IS_DIRECTORY ${ref})
      get_filename_component(lname ${ref} NAME)
      file(READ ${ref} lic)
      string(APPEND text "\n--- ${lname} (${ref}) ---\n\n${lic}")
    endif()
  endforeach()
endmacro()

# The language's runtime first.
execute_process(COMMAND ${CXX} -print-file-name=libstdc++.so.6 OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
owner_package(${runtime} pkg)
section("GCC runtime libraries (libstdc++, libgcc)" "${CXX_VERSION}" ${pkg})

string(REPLACE "," ";" COMPONENTS "${COMPONENTS}")
foreach(c ${COMPONENTS})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 module)
  list(GET parts 2 header)
  execute_process(COMMAND ${PKG_CONFIG} --modversion ${module} OUTPUT_VARIABLE version
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "licences: pkg-config knows no ${module}")
  endif()
  if(header)
    owner_package(${header} pkg)
  else()
    library_file(${module} lib)
    owner_package(${lib} pkg)
  endif()
  section("${name}" "${version}" ${pkg})
endforeach()

file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
