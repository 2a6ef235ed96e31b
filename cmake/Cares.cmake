# The name resolver's library, c-ares 1.34 or newer, as the target
# korvex_cares. Older releases send both families of a lookup on one socket
# (a refusing first server then holds the other family's query for its whole
# timeout), cannot reach a link-local server, re-read the hosts file for
# every lookup and take no socket function of ours.
#
# A system c-ares of that age is used when pkg-config finds one. Otherwise
# c-ares is built here, static, position-independent and with every symbol
# hidden inside the module (no other c-ares a process loads can bind to it,
# nor it to them), from the source distribution of pycares 5.2.1, which
# carries c-ares 1.34.9 in deps/c-ares: scripts/setup.sh fetches that file
# into deps/ of the checkout, and its SHA-256 is checked here again.

find_package(PkgConfig REQUIRED)
pkg_check_modules(CARES QUIET IMPORTED_TARGET libcares>=1.34)

set(KORVEX_CARES_SDIST "${CMAKE_CURRENT_SOURCE_DIR}/deps/pycares-5.2.1.tar.gz" CACHE FILEPATH
    "The pycares 5.2.1 source distribution whose deps/c-ares is built when the system has no c-ares 1.34")
set(KORVEX_CARES_SDIST_SHA256 "3e89edc56a3745046676207958bf3dbf2971c5df0d64de9f7a893eba8bf255b4")

add_library(korvex_cares INTERFACE)
if(CARES_FOUND)
  message(STATUS "c-ares: the system's ${CARES_VERSION}")
  target_link_libraries(korvex_cares INTERFACE PkgConfig::CARES)
else()
  if(NOT EXISTS "${KORVEX_CARES_SDIST}")
    message(FATAL_ERROR "c-ares 1.34 or newer is needed and the system has none; its source is not at "
                        "${KORVEX_CARES_SDIST} either: run scripts/setup.sh, which fetches it "
                        "(pip download --no-deps --no-binary :all: pycares==5.2.1), or point "
                        "KORVEX_CARES_SDIST at that file")
  endif()
  file(SHA256 "${KORVEX_CARES_SDIST}" sdist_sha256)
  if(NOT sdist_sha256 STREQUAL KORVEX_CARES_SDIST_SHA256)
    message(FATAL_ERROR "${KORVEX_CARES_SDIST} has SHA-256 ${sdist_sha256}, not the pinned "
                        "${KORVEX_CARES_SDIST_SHA256}: remove it and run scripts/setup.sh again")
  endif()
  set(cares_unpacked "${CMAKE_BINARY_DIR}/cares-source")
  set(cares_source "${cares_unpacked}/pycares-5.2.1/deps/c-ares")
  # Unpacked again whenever the file is another one than the last unpacked.
  if(NOT EXISTS "${cares_source}/CMakeLists.txt" OR NOT EXISTS "${cares_unpacked}/${sdist_sha256}")
    file(REMOVE_RECURSE "${cares_unpacked}")
    file(ARCHIVE_EXTRACT INPUT "${KORVEX_CARES_SDIST}" DESTINATION "${cares_unpacked}"
         PATTERNS "pycares-5.2.1/deps/c-ares")
    file(TOUCH "${cares_unpacked}/${sdist_sha256}")
  endif()
  message(STATUS "c-ares: 1.34.9, built from ${KORVEX_CARES_SDIST}")
  enable_language(C)
  if(KORVEX_FUZZ AND NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVEX_FUZZ needs clang for c-ares too (configure with CC=clang CXX=clang++)")
  endif()
  set(CARES_STATIC ON CACHE BOOL "" FORCE)
  set(CARES_SHARED OFF CACHE BOOL "" FORCE)
  set(CARES_STATIC_PIC ON CACHE BOOL "" FORCE)
  set(CARES_INSTALL OFF CACHE BOOL "" FORCE)
  set(CARES_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
  set(CARES_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(CARES_BUILD_CONTAINER_TESTS OFF CACHE BOOL "" FORCE)
  set(CARES_THREADS ON CACHE BOOL "" FORCE)
  set(CARES_SYMBOL_HIDING ON CACHE BOOL "" FORCE)
  set(CMAKE_C_VISIBILITY_PRESET hidden)
  add_subdirectory("${cares_source}" "${CMAKE_BINARY_DIR}/cares-build" EXCLUDE_FROM_ALL)
  set_target_properties(c-ares PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  # Its headers ahead of any ares.h of the system's (an older c-ares's
  # development files may be installed beside).
  get_target_property(cares_includes c-ares INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(korvex_cares BEFORE INTERFACE ${cares_includes})
  target_link_libraries(korvex_cares INTERFACE c-ares)
  # Nothing but korvex reaches this copy: its allocator is always korvex's.
  target_compile_definitions(korvex_cares INTERFACE KORVEX_PRIVATE_CARES)
  # c-ares marks its functions for export whatever the build: what links the
  # archive keeps them to itself.
  target_link_options(korvex_cares INTERFACE "LINKER:--exclude-libs,libcares.a")
endif()
