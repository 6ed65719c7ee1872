# Small helpers shared by the folders' CMakeLists.

# sb_def_file(<target> <base>): links <base>_<arch>.def into a DLL, so that
# stdcall exports get plain names and fixed ordinals on both architectures.
function(sb_def_file target base)
  set(def ${CMAKE_CURRENT_SOURCE_DIR}/${base}_${SB_ARCH}.def)
  if(NOT EXISTS ${def})
    message(FATAL_ERROR "missing export table ${def}")
  endif()
  target_sources(${target} PRIVATE ${def})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def})
endfunction()

# sb_check_exports(<dll target> <expected table>): a host-side test that reads
# the DLL's export table with objdump and compares names and ordinals.
function(sb_check_exports target table)
  add_test(NAME exports.${target}.${SB_ARCH}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/check_exports.sh
            ${CMAKE_OBJDUMP} $<TARGET_FILE:${target}> ${table} ${SB_ARCH})
  set_tests_properties(exports.${target}.${SB_ARCH} PROPERTIES LABELS static)
endfunction()

# sb_gtest(<name> SOURCES ... LIBS ...): a GoogleTest program run under wine64.
# Only the x86_64 build runs tests; the i686 build compiles them as a check.
function(sb_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${A_LIBS})
  if(SB_ARCH STREQUAL "x86_64")
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()
