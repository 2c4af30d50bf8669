# Cross build of the Win32 program with Debian's mingw-w64 compilers; the tests run under wine.
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENDAL_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix variants use the winpthreads threading model, which std::thread needs.
set(CMAKE_C_COMPILER ${QUENDAL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENDAL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENDAL_MINGW_TRIPLET}-windres)

# Headers and libraries come from the mingw-w64 sysroot only; programs from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUENDAL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test programs through wine. Debian's /usr/bin/wine is a wrapper that picks the
# 32- or 64-bit loader; without wine32 installed it warns on every start unless WINEDEBUG
# turns the debug channels off, which also silences wine's own fixme/err lines.
find_program(QUENDAL_WINE NAMES wine wine64 PATHS /usr/lib/wine REQUIRED)
find_program(QUENDAL_ENV NAMES env REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENDAL_ENV} WINEDEBUG=-all ${QUENDAL_WINE})
