# quorl_discover_tests(TARGET LABEL): one CTest test per GoogleTest test of
# TARGET, listed when CTest runs. Natively that is gtest_discover_tests. A
# cross build is made inside the Debian 13 root, whose CMake is newer than the
# machine's: gtest_discover_tests would have the machine's CTest include
# that CMake's own module by a path only the root has. So the listing is done
# here, by a script any CMake reads, through the emulator (Wine).
include(GoogleTest)

function(quorl_discover_tests target label)
  if(NOT CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
    return()
  endif()
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  file(GENERATE OUTPUT "${listing}" CONTENT "\
set(program [==[$<TARGET_FILE:${target}>]==])
set(emulator [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
if(NOT EXISTS \"\${program}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  return()
endif()
# Wine now and then fails to start a program; a listing that still fails
# leaves one test that runs all of the program's, so none is lost unseen.
foreach(attempt 1 2 3)
  execute_process(COMMAND \${emulator} \"\${program}\" --gtest_list_tests
    OUTPUT_VARIABLE listed RESULT_VARIABLE status TIMEOUT 60)
  if(status EQUAL 0)
    break()
  endif()
endforeach()
if(NOT status EQUAL 0)
  message(WARNING \"${target}: listing its tests failed (\${status}); they run as one\")
  add_test([==[${target}.ALL]==] \${emulator} \"\${program}\")
  set_tests_properties([==[${target}.ALL]==] PROPERTIES LABELS ${label}
    WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  return()
endif()
string(REPLACE \"\\r\" \"\" listed \"\${listed}\")
string(REPLACE \";\" \"\\\\;\" listed \"\${listed}\")
string(REPLACE \"\\n\" \";\" lines \"\${listed}\")
set(suite \"\")
foreach(line IN LISTS lines)
  string(REGEX REPLACE \" *#.*\" \"\" line \"\${line}\")
  if(line MATCHES \"^([^ ]+\\\\.)$\")
    set(suite \"\${CMAKE_MATCH_1}\")
  elseif(line MATCHES \"^  ([^ ]+)$\" AND NOT suite STREQUAL \"\")
    set(test \"\${suite}\${CMAKE_MATCH_1}\")
    add_test(\"\${test}\" \${emulator} \"\${program}\" \"--gtest_filter=\${test}\")
    set_tests_properties(\"\${test}\" PROPERTIES LABELS ${label}
      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    if(test MATCHES \"(^|\\\\.)DISABLED_\")
      set_tests_properties(\"\${test}\" PROPERTIES DISABLED TRUE)
    endif()
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${listing}")
endfunction()
