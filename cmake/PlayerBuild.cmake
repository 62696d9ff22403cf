# The player build (the windows-player preset): the programs players
# download, as small as the linker can make them, with their debug
# information beside them instead of in them, so that a crash report from a
# player's machine can still be read.
option(QUORL_PLAYER_BUILD
  "Build what players get: unused code dropped, programs stripped, debug information in a .debug file beside each"
  OFF)

if(QUORL_PLAYER_BUILD)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "The player build needs GCC and objcopy (the windows-player preset)")
  endif()
  # A section per function and datum, so that the linker can drop each one
  # nothing reaches; -g only feeds the .debug file.
  add_compile_options(-ffunction-sections -fdata-sections -g)
  add_link_options(-Wl,--gc-sections)
endif()

# quorl_ship_executable(TARGET): in the player build, TARGET is linked with a
# map (what takes the space: scripts/size_report reads it) and stripped after
# its debug information is copied to TARGET's file name + ".debug", which a
# debug link in the program names (gdb and crash tools find it there).
function(quorl_ship_executable target)
  if(NOT QUORL_PLAYER_BUILD)
    return()
  endif()
  target_link_options(${target} PRIVATE "-Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  set(program "$<TARGET_FILE:${target}>")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug "${program}" "${program}.debug"
    COMMAND ${CMAKE_OBJCOPY} --strip-all "${program}"
    COMMAND ${CMAKE_OBJCOPY} "--add-gnu-debuglink=${program}.debug" "${program}"
    VERBATIM)
endfunction()
