# The BLAKE3 reference C implementation, built from the copy Debian ships in
# librust-blake3-dev; nothing of it lives in this repository.
file(GLOB _blake3_candidates LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
set(BLAKE3_C_DIR "" CACHE PATH "Folder holding blake3.c and its SIMD variants")
if(NOT BLAKE3_C_DIR)
  list(SORT _blake3_candidates COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_candidates 0 _blake3_dir)
  set(BLAKE3_C_DIR "${_blake3_dir}" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev (scripts/setup)")
endif()

if(WIN32)
  set(_blake3_asm_flavour windows_gnu)
else()
  set(_blake3_asm_flavour unix)
endif()
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_${_blake3_asm_flavour}.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_${_blake3_asm_flavour}.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_${_blake3_asm_flavour}.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_${_blake3_asm_flavour}.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Reference code: its own warnings are not ours to fix.
target_compile_options(blake3 PRIVATE -w)
