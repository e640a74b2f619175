# Cross-builds the Windows x64 program on Debian with mingw-w64:
#   scripts/install-deps.sh windows
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The posix-thread variant of the compiler: the default win32-thread one has no std::thread or
# std::mutex in GCC 12. OpenSSL, nghttp2 and zlib are the static libraries that
# scripts/install-deps.sh cross-builds into its cache (VYX_WINDOWS_DEPS overrides the lookup);
# the Boost headers come from a directory there that holds only boost/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_vyx_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_vyx_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vyx_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_vyx_host}-windres)

include("${CMAKE_CURRENT_LIST_DIR}/deps-cache.cmake")
if(NOT VYX_WINDOWS_DEPS)
  vyx_find_deps_prefix(windows-x86_64 _vyx_found)
  set(VYX_WINDOWS_DEPS "${_vyx_found}" CACHE PATH "Prefix of the cross-built Windows libraries")
endif()
if(NOT VYX_WINDOWS_DEPS)
  message(FATAL_ERROR "no cross-built Windows libraries; run scripts/install-deps.sh windows")
endif()
# Toolchain files are read again for every try-compile; they see these through the environment.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VYX_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_vyx_host} "${VYX_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR "${VYX_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_ROOT "${VYX_WINDOWS_DEPS}")
set(Boost_INCLUDE_DIR "${VYX_WINDOWS_DEPS}/include")
set(Boost_NO_SYSTEM_PATHS ON)
# -O2 as the Linux build: GCC 12 at -O3 warns of bounds it imagines inside std::string, and takes
# longer.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
# One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
