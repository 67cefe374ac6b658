# 32-bit x86 Linux with Debian's cross compiler (g++-i686-linux-gnu), whose C and C++ runtimes live in
# /usr/i686-linux-gnu. SSE2 arithmetic keeps every real in 64 bits, as on x86-64 (no x87 extended
# precision).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VORLANIX_TARGET_ROOT /usr/i686-linux-gnu)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Libraries and packages of the target only: a 64-bit GoogleTest must not be picked up.
set(CMAKE_FIND_ROOT_PATH ${VORLANIX_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run natively on an x86-64 machine: they name the cross runtime's dynamic loader and find
# its libraries first, so that no i386 installation of the C and C++ runtimes is needed.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=${VORLANIX_TARGET_ROOT}/lib/ld-linux.so.2 -Wl,-rpath,${VORLANIX_TARGET_ROOT}/lib")
