# 64-bit Windows with Debian's MinGW-w64 cross compiler (g++-mingw-w64-x86-64), posix thread model.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their C++, GCC and thread runtimes inside, so they run without companion DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs run under Wine's 64-bit loader, in a 64-bit prefix of the build tree, quietly, and without the
# optional .NET and HTML engines (which Wine would otherwise offer to download on the first start).
set(VORLANIX_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix in which the programs of this build run")
find_program(VORLANIX_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
find_program(VORLANIX_WINE64 NAMES wine64 wine)
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${VORLANIX_WINEPREFIX}" WINEARCH=win64 WINEDEBUG=-all
                                  "WINEDLLOVERRIDES=mscoree,mshtml=" "${VORLANIX_WINE64}")
