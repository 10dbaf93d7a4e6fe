# Warnings, sanitizers and source-path mapping shared by every target of the project.

# Our own targets compile warning-clean; third-party headers come in as system includes.
add_library(torv_warnings INTERFACE)
target_compile_options(torv_warnings INTERFACE -Wall -Wextra)

# Log lines name sources below the project root (src/utils/model_manager), not build paths.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

if(TORV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TORV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TORV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TORV_SANITIZE must be empty, address or thread, not '${TORV_SANITIZE}'")
endif()

# Fuzz targets need libFuzzer's coverage in every library they reach, and run under the address
# sanitizer so that what they find is a report, not silent corruption.
if(TORV_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT TORV_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "TORV_BUILD_FUZZ needs clang (libFuzzer) and TORV_SANITIZE=address")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Shared libraries resolve every symbol at link time, except in clang sanitizer builds: clang puts
# the sanitizer runtimes into executables only, and the libraries reach them at load time.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND TORV_SANITIZE)
  set(TORV_NO_UNDEFINED "")
else()
  set(TORV_NO_UNDEFINED -Wl,--no-undefined)
endif()
