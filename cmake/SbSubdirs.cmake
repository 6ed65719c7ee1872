# sb_add_subdirs(): adds every folder below the current one (one or two levels
# deep) that holds a CMakeLists.txt, so that a new test or stand-in folder needs
# no edit elsewhere. Parents of such folders must not add them again.
function(sb_add_subdirs)
  file(GLOB lists1 RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  file(GLOB lists2 RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/*/CMakeLists.txt)
  set(all ${lists1} ${lists2})
  list(SORT all)
  foreach(l IN LISTS all)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# sb_glob_sources(<var>): the .cpp/.c/.h/.rc files of the current folder.
function(sb_glob_sources var)
  file(GLOB src CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.rc)
  set(${var} ${src} PARENT_SCOPE)
endfunction()
