# Cross build for 64-bit Windows with Debian's mingw-w64 (package mingw-w64).
#   cmake -S . -B build/win64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
# or the configure preset "win64".
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SERVOSIM_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
