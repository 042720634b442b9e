# Cross build for Windows x86-64 with Debian's mingw-w64 (the -posix flavour, which has
# std::thread). Libraries are searched only in the folders of scripts/windows/build-deps.sh,
# passed as TAMRINET_WINDOWS_DEPS_PREFIX (a list); programs come from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${host}-g++-posix)
set(CMAKE_RC_COMPILER ${host}-windres)
set(CMAKE_AR ${host}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${host}-gcc-ranlib-posix CACHE FILEPATH "")

set(TAMRINET_WINDOWS_DEPS_PREFIX "" CACHE STRING "folders of the Windows OpenSSL and nghttp2 builds")
set(CMAKE_FIND_ROOT_PATH /usr/${host} ${TAMRINET_WINDOWS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Release at -O2, the Linux build's level (its RelWithDebInfo), without the debug information that
# would make the static programs many times larger. (CMake's default for Release is -O3.)
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# One .exe that needs only the system's DLLs: libstdc++, libgcc and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs built here run under wine (this project's build gives it a prefix of its own in
# cmake/windows.cmake).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
