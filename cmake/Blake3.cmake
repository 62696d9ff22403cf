# The BLAKE3 reference C implementation, built from the copy Debian ships in
# librust-blake3-dev; nothing of it lives in this repository. Elsewhere set
# BLAKE3_C_DIR to the c/ folder of a BLAKE3 source release, or leave it empty
# to take the installed library (vcpkg's blake3 port) instead.
file(GLOB _blake3_candidates LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
set(BLAKE3_C_DIR "" CACHE PATH "Folder holding blake3.c and its SIMD variants")
if(NOT BLAKE3_C_DIR AND _blake3_candidates)
  list(SORT _blake3_candidates COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_candidates 0 _blake3_dir)
  set(BLAKE3_C_DIR "${_blake3_dir}" CACHE PATH "" FORCE)
endif()

if(NOT BLAKE3_C_DIR)
  find_package(BLAKE3 CONFIG)
  if(NOT BLAKE3_FOUND)
    message(FATAL_ERROR "BLAKE3 not found: install librust-blake3-dev (scripts/setup), "
                        "set BLAKE3_C_DIR, or install vcpkg's blake3 port")
  endif()
  add_library(blake3 INTERFACE)
  target_link_libraries(blake3 INTERFACE BLAKE3::blake3)
  return()
endif()
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found in ${BLAKE3_C_DIR}; install librust-blake3-dev (scripts/setup)")
endif()

# The SIMD kernels come as assembly in three dialects: GNU as for Unix and for
# MinGW, MASM for MSVC.
if(MSVC)
  enable_language(ASM_MASM)
  set(_blake3_asm_flavour windows_msvc.asm)
elseif(WIN32)
  set(_blake3_asm_flavour windows_gnu.S)
else()
  set(_blake3_asm_flavour unix.S)
endif()
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_${_blake3_asm_flavour}
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_${_blake3_asm_flavour}
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_${_blake3_asm_flavour}
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_${_blake3_asm_flavour})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Reference code: its own warnings are not ours to fix.
target_compile_options(blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-w>)
