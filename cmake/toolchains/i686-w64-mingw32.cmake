# Cross build for 32-bit Windows with Debian's mingw-w64 (package mingw-w64).
#   cmake -S . -B build/win32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake
# or the configure preset "win32".
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SERVOSIM_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
