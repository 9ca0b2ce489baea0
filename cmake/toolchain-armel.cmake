# The board's CPU: ARMv5TE, soft float, 32-bit, with Debian's arm-linux-gnueabi
# cross compiler. zlib and libiw come from the armel packages unpacked into
# KELVANE_ARMEL_SYSROOT by scripts/setup.sh. Programs link statically so that
# qemu-arm runs them without a target loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT KELVANE_ARMEL_SYSROOT)
  set(KELVANE_ARMEL_SYSROOT "/opt/kelvane/armel-sysroot")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi ${KELVANE_ARMEL_SYSROOT}/usr)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
