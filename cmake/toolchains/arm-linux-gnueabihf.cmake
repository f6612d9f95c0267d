# Cross-compiles for 32-bit ARM Linux, hard-float ABI (Debian's armhf), with
# Debian's cross compiler, against the armhf libraries installed beside the
# build machine's own (multiarch). Programs built here run under qemu-user,
# which finds the target's loader and libraries under /.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
# GCC notes each std::map argument whose passing changed in GCC 7.1; every
# object here is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
