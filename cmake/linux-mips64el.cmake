# Cross-compiles for 64-bit little-endian MIPS Linux (mips64el), whose signals are numbered
# apart from the others' and which has SIGEMT.
# Debian's g++-mips64el-linux-gnuabi64 builds it; qemu-mips64el (package qemu-user) runs it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)

set(CMAKE_CXX_COMPILER mips64el-linux-gnuabi64-g++)
set(CMAKE_STRIP mips64el-linux-gnuabi64-strip)
# A test built for the target runs under it too, with the target's libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips64el -L /usr/mips64el-linux-gnuabi64)

set(CMAKE_FIND_ROOT_PATH /usr/mips64el-linux-gnuabi64)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
