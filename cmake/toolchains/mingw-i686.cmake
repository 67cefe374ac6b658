# 32-bit Windows with Debian's MinGW-w64 cross compiler (g++-mingw-w64-i686), posix thread model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE2 arithmetic keeps every real in 64 bits, as on x86-64 (no x87 extended precision).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# Programs carry their C++, GCC and thread runtimes inside, so they run without companion DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs run under Wine, in a prefix of the build tree, quietly, and without the optional .NET and
# HTML engines (which Wine would otherwise offer to download on the first start).
set(VORLANIX_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix in which the programs of this build run")
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${VORLANIX_WINEPREFIX}" WINEARCH=win32 WINEDEBUG=-all
                                  "WINEDLLOVERRIDES=mscoree,mshtml=" wine)
