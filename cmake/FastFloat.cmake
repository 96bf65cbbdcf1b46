# fast_float (header-only) reads the decimal numbers of the parameter table.
# servosim_fast_float is the interface target to link.
#
# A native build takes Debian's package config; a cross build (Windows,
# WebAssembly) must not see the build machine's /usr/include, so it gets a
# copy of fast_float's own header folder and nothing else.
add_library(servosim_fast_float INTERFACE)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(FastFloat CONFIG QUIET)
endif()
if(TARGET FastFloat::fast_float)
  target_link_libraries(servosim_fast_float INTERFACE FastFloat::fast_float)
else()
  find_path(SERVOSIM_FAST_FLOAT_INCLUDE_DIR fast_float/fast_float.h
    HINTS /usr/include /usr/local/include
    NO_CMAKE_FIND_ROOT_PATH
    DOC "Folder that holds fast_float/fast_float.h")
  if(NOT SERVOSIM_FAST_FLOAT_INCLUDE_DIR)
    message(FATAL_ERROR
      "fast_float not found: install libfast-float-dev (scripts/bootstrap.sh) or set "
      "SERVOSIM_FAST_FLOAT_INCLUDE_DIR to the folder holding fast_float/fast_float.h")
  endif()
  set(_fast_float_copy ${PROJECT_BINARY_DIR}/fast_float-include)
  file(COPY ${SERVOSIM_FAST_FLOAT_INCLUDE_DIR}/fast_float DESTINATION ${_fast_float_copy})
  target_include_directories(servosim_fast_float SYSTEM INTERFACE ${_fast_float_copy})
endif()
