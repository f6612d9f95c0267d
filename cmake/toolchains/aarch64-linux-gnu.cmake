# Cross-compiles for 64-bit ARM Linux with Debian's cross compiler, against
# the arm64 libraries installed beside the build machine's own (multiarch).
# Programs built here run under qemu-user, which finds the target's loader
# and libraries under /.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/)
