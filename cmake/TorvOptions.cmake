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
