# The compute kernels (zr_kernels), the logging they report through, and their test, with
# {fmt} and GoogleTest taken from what every architecture shares: fmt's headers, used header-only,
# and googletest's sources (tests/CMakeLists.txt). A cross build thus needs no library built for
# its target, only the cross compiler.
find_package(Threads REQUIRED)

find_package(fmt 9 QUIET)
if(NOT fmt_FOUND)
  find_path(TORV_FMT_INCLUDE_DIR fmt/format-inl.h)
  if(NOT TORV_FMT_INCLUDE_DIR)
    message(FATAL_ERROR "{fmt} 9 headers not found: install libfmt-dev (scripts/setup.sh)")
  endif()
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${TORV_FMT_INCLUDE_DIR}"
                                            INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()

add_subdirectory(platform/mlog)
add_subdirectory(common)
# Only the targets the test links are built from the runtime's directory.
add_subdirectory(platform/dnn EXCLUDE_FROM_ALL)

if(TORV_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
