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

# Where things land (set in the top-level CMakeLists.txt):
#   bin/      what ships: the deliverables (sb_deliverable) and the OpenSSL
#             libraries signbridge loads beside it (sb_ship_openssl), all
#             without debug information
#   debug/    the deliverables' debug information, one file each
#             (<file>.debug), which the shipped file names in its
#             .gnu_debuglink section: a crash address from a user's machine is
#             resolved against it (addr2line -e debug/engine_capi.dll.debug ADDR)
#   testbin/  everything else: test programs, test DLLs, stand-ins, the engine
#             benchmark (the default output folder of every target); a test
#             that needs a folder of its own takes one below ${SB_TEST_BIN_DIR},
#             never below bin/. Copies of the engine DLLs lie in testbin/ too,
#             so that a test program loads them as a host beside them does.

# sb_deliverable(<target> <description>): the target ships. Its file lands in
# bin/, stripped, with its debug information moved to debug/ (sb_split_debug),
# and carries a version resource with the project version, the product name
# and the description. A DLL is copied into testbin/ for the tests (target
# sb_deliverable_copies, which every sb_gtest program depends on): the tests
# load the very bytes that ship, stripped too.
function(sb_deliverable target description)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${SB_BIN_DIR}
                                             LIBRARY_OUTPUT_DIRECTORY ${SB_BIN_DIR})
  set_property(GLOBAL APPEND PROPERTY SB_SHIPPED_FILES "$<TARGET_FILE_NAME:${target}>")
  sb_split_debug(${target})

  # Version resource.
  get_target_property(type ${target} TYPE)
  set(SB_RC_NAME ${target})
  set(SB_RC_DESCRIPTION "${description}")
  if(type STREQUAL "EXECUTABLE")
    set(SB_RC_FILETYPE VFT_APP)
    set(SB_RC_FILENAME ${target}.exe)
  else()
    set(SB_RC_FILETYPE VFT_DLL)
    set(SB_RC_FILENAME ${target}.dll)
  endif()
  string(REPLACE "." "," SB_VERSION_COMMAS "${PROJECT_VERSION}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_BINARY_DIR}/version/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/version/${target}_version.rc)

  # A build tree made before bin/ held the deliverables alone: its bin/ is
  # emptied once, and the build puts the deliverables back.
  get_property(cleaned GLOBAL PROPERTY SB_BIN_CLEANED)
  if(NOT cleaned AND NOT EXISTS ${CMAKE_BINARY_DIR}/.sb-bin-deliverables-only)
    file(REMOVE_RECURSE ${SB_BIN_DIR})
    file(TOUCH ${CMAKE_BINARY_DIR}/.sb-bin-deliverables-only)
  endif()
  set_property(GLOBAL PROPERTY SB_BIN_CLEANED TRUE)

  if(NOT TARGET sb_deliverable_copies)
    add_custom_target(sb_deliverable_copies)
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(stamp ${CMAKE_BINARY_DIR}/CMakeFiles/${target}.copied)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${SB_TEST_BIN_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${SB_TEST_BIN_DIR}/
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${target}
      COMMENT "Copying ${target} beside the test programs")
    add_custom_target(sb_copy_${target} DEPENDS ${stamp})
    add_dependencies(sb_deliverable_copies sb_copy_${target})
  endif()
endfunction()

# sb_split_debug(<target>): each link of the target goes through
# cmake/split-debug, which keeps the debug information in debug/<file>.debug
# (objcopy --only-keep-debug: the DWARF sections and the symbol table) and
# strips the file, which then names that file in its .gnu_debuglink section
# (with its checksum, so that a debugger takes only the matching build).
function(sb_split_debug target)
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
    bash ${CMAKE_SOURCE_DIR}/cmake/split-debug ${CMAKE_OBJCOPY} ${CMAKE_BINARY_DIR}/debug)
endfunction()

# sb_ship_openssl(): the OpenSSL libraries of SB_OPENSSL_DIR (libssl-3*.dll,
# libcrypto-3*.dll) copied stripped into bin/, where signbridge.exe looks first.
function(sb_ship_openssl)
  if(NOT SB_OPENSSL_DIR)
    return()
  endif()
  file(GLOB dlls ${SB_OPENSSL_DIR}/libssl-3*.dll ${SB_OPENSSL_DIR}/libcrypto-3*.dll)
  set(outs)
  foreach(d IN LISTS dlls)
    get_filename_component(n ${d} NAME)
    # Shipped stripped like the deliverables; the little debug information
    # they carry (from the toolchain's start-up code) goes to debug/.
    set(dbgfile ${CMAKE_BINARY_DIR}/debug/${n}.debug)
    add_custom_command(OUTPUT ${SB_BIN_DIR}/${n} ${dbgfile}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${SB_BIN_DIR} ${CMAKE_BINARY_DIR}/debug
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${d} ${dbgfile}
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${dbgfile} ${d} ${SB_BIN_DIR}/${n}
      DEPENDS ${d}
      VERBATIM)
    list(APPEND outs ${SB_BIN_DIR}/${n})
    set_property(GLOBAL APPEND PROPERTY SB_SHIPPED_FILES ${n})
  endforeach()
  add_custom_target(sb_openssl_beside_program ALL DEPENDS ${outs})
endfunction()

# sb_check_layout(): a host-side test that bin/ holds what ships and nothing
# else, without debug information, which lies in debug/.
function(sb_check_layout)
  get_property(files GLOBAL PROPERTY SB_SHIPPED_FILES)
  list(JOIN files "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/shipped-files.txt CONTENT "${text}\n")
  add_test(NAME layout.bin.${SB_ARCH}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/check_layout.sh ${SB_BIN_DIR} ${CMAKE_BINARY_DIR}/shipped-files.txt
            ${CMAKE_BINARY_DIR}/debug ${CMAKE_OBJDUMP})
  set_tests_properties(layout.bin.${SB_ARCH} PROPERTIES LABELS static)
  # The same check with its python3 missing or raising fails.
  add_test(NAME layout.bin_without_python.${SB_ARCH}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/check_layout_without_python.sh ${SB_BIN_DIR}
            ${CMAKE_BINARY_DIR}/shipped-files.txt ${CMAKE_BINARY_DIR}/debug ${CMAKE_OBJDUMP})
  set_tests_properties(layout.bin_without_python.${SB_ARCH} PROPERTIES LABELS static)
endfunction()

# sb_gtest(<name> SOURCES ... LIBS ...): a GoogleTest program run under Wine.
# Built on both architectures; registered with CTest where SB_RUN_TESTS is on
# (x86_64 always, i686 where the machine runs 32-bit code).
# RESOURCE_LOCK <name>: the program's tests never run at the same time as other
# tests holding the same lock (for a resource of the prefix that tests cannot
# name per process).
# RUN_SERIAL: the program's tests run alone, with no other test program beside
# them (floods of connections and threads that a busy machine would distort).
# TIMEOUT <seconds>: CTest's bound for each of the program's tests (300 s
# unless given), for seeded damage loops that take minutes on a busy machine.
# ALONE <Suite.Test>...: these tests of the program run alone, with no other
# test program beside them, and get SB_RUN_ALONE=1 in their environment (a
# test that needs it checks it: tests/common/RunAlone.h). For the tests that
# open key containers other test programs made: under Wine every context of a
# named container writes what it read back into the container as it is
# released, so such a test could take a key's export right away or bring a
# deleted container back while the other program works with it (docs/wine.md).
function(sb_gtest name)
  cmake_parse_arguments(A "RUN_SERIAL" "RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;ALONE" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main ${A_LIBS})
  add_dependencies(${name} sb_deliverable_copies)
  set(lock)
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_RUN_SERIAL)
    list(APPEND lock RUN_SERIAL TRUE)
  endif()
  set(timeout 300)
  if(A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  if(SB_RUN_TESTS)
    # A test that skips itself counts as skipped only from a program that then
    # ended well, which cmake/wine-launcher says in a line of its own (CMake's
    # default, GoogleTest's "[  SKIPPED ]" anywhere in the output, would also
    # take a skip followed by a crash).
    set(discover ${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
    set(props TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION "wine-launcher:.every.test.it.ran.skipped.itself" ${lock})
    if(A_ALONE)
      # Two discoveries of one program: the tests named run alone, the rest as
      # usual.
      list(JOIN A_ALONE ":" alone)
      gtest_discover_tests(${discover} TEST_FILTER "-${alone}" PROPERTIES ${props})
      gtest_discover_tests(${discover} TEST_FILTER "${alone}"
        PROPERTIES ${props} RUN_SERIAL TRUE ENVIRONMENT SB_RUN_ALONE=1)
    else()
      gtest_discover_tests(${discover} PROPERTIES ${props})
    endif()
  endif()
endfunction()

# sb_golden_texts(<golden dir> <got dir>): a test of this folder compares
# reports with the texts of <golden dir> (in the sources) and keeps a report
# that differs in <got dir> (in the build tree). No test writes <golden dir>:
# scripts/update-golden copies the reports kept over the golden texts, as a
# command of its own (the file .golden-dir tells it where they go).
function(sb_golden_texts golden got)
  file(MAKE_DIRECTORY ${got})
  file(WRITE ${got}/.golden-dir "${golden}\n")
endfunction()
