# What the two mingw-w64 toolchain files share; each sets
# CMAKE_SYSTEM_PROCESSOR and SERVOSIM_MINGW_TRIPLE, then includes this.
# The posix thread model gives the whole C++ library (threads included); the
# library and programs link its runtime statically, so they depend on
# Windows system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${SERVOSIM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SERVOSIM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SERVOSIM_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SERVOSIM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CTest and add_custom_command run the Windows programs here.
find_program(SERVOSIM_WINE wine)
if(SERVOSIM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SERVOSIM_WINE})
endif()
