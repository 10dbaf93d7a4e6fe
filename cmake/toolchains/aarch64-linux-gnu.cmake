# Cross build for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu). Programs
# of the build run under qemu-user (qemu-user-static): CMAKE_CROSSCOMPILING_EMULATOR makes test
# discovery and ctest use it.
#
#   cmake -S . -B build-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake -DTORV_KERNELS_ONLY=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The emulator loads the target's dynamic loader and libraries from the cross C library's root,
# wherever the compiler finds it (on Debian, the libc6-arm64-cross package). An emulator given on
# the command line is kept. The emulated core is a baseline ARMv8.0 one (Cortex-A53): the Arm
# build must run on any AArch64 core, so an instruction the baseline lacks, outside a unit chosen
# at run time, fails the tests here.
find_program(TORV_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libc.so.6
                OUTPUT_VARIABLE torv_cross_libc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND TORV_QEMU_AARCH64 AND IS_ABSOLUTE "${torv_cross_libc}")
  get_filename_component(torv_cross_libc "${torv_cross_libc}" REALPATH)
  get_filename_component(torv_cross_lib_dir "${torv_cross_libc}" DIRECTORY)
  get_filename_component(torv_cross_root "${torv_cross_lib_dir}" DIRECTORY)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TORV_QEMU_AARCH64};-cpu;cortex-a53;-L;${torv_cross_root}")
endif()
