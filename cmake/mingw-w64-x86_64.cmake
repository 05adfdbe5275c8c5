# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads) and
# wine as the emulator that runs the built programs and tests.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZUN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZUN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZUN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZUN_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only (zlib for mingw lives here);
# programs of the build machine stay usable.
set(CMAKE_FIND_ROOT_PATH /usr/${ZUN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program fully static: without it each needs libwinpthread-1.dll,
# libstdc++-6.dll and libgcc_s_seh-1.dll beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# mingw's g++ 12 raises false -Wrestrict alarms inside libstdc++'s string
# concatenation.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
# Optimised as the unix build, without -O3's slower compile (CMake's own
# Release flags would follow any *_INIT value and win).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
