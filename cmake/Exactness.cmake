# Every target that computes or prints results links servosim_exact.
#
# The results table must be the same bytes on every compiler and target, so
# every double operation has to be rounded on its own, in the order written:
# no contraction into fused multiply-adds, x87 extended precision kept out of
# 32-bit x86 builds, and no value-changing optimisations.

foreach(flags_var CMAKE_CXX_FLAGS CMAKE_C_FLAGS CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE}
        CMAKE_C_FLAGS_${CMAKE_BUILD_TYPE})
  string(TOUPPER "${flags_var}" flags_var)
  if(DEFINED ${flags_var} AND "${${flags_var}}" MATCHES
     "-ffast-math|-Ofast|-funsafe-math-optimizations|-fassociative-math|-freciprocal-math|-ffp-contract=fast|-ffp-contract=on")
    message(FATAL_ERROR
      "${flags_var} holds '${CMAKE_MATCH_0}', which changes floating-point results; "
      "servosim must be built without it")
  endif()
endforeach()

add_library(servosim_exact INTERFACE)
if(EMSCRIPTEN)
  # The same, spelt out: Clang takes -fno-unsafe-math-optimizations to ask
  # for trapping floating-point exceptions as well, which WebAssembly does
  # not have (Clang warns that it ignores them). WebAssembly computes every
  # double in double precision, so the x86 question below does not arise
  # (its toolchain file calls the processor "x86").
  target_compile_options(servosim_exact INTERFACE
    -ffp-contract=off -fno-fast-math -fno-associative-math -fno-reciprocal-math
    -fsigned-zeros -fno-approx-func -fhonor-nans -fhonor-infinities)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(servosim_exact INTERFACE
    -ffp-contract=off -fno-fast-math -fno-unsafe-math-optimizations
    -fno-associative-math -fno-reciprocal-math)
  set(_servosim_x86_32 FALSE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$" OR
     (CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 4))
    set(_servosim_x86_32 TRUE)
  endif()
  if(_servosim_x86_32)
    target_compile_options(servosim_exact INTERFACE -msse2 -mfpmath=sse)
  endif()
elseif(MSVC)
  target_compile_options(servosim_exact INTERFACE /fp:precise /fp:contract-)
endif()
