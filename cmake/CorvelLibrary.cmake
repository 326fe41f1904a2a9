# One static library per source folder. A folder's headers are reached as
# "<folder>/<header>.h" through an include root of its own that holds only a
# link to that folder, so a library sees the headers of exactly the folders
# it links: an include across an edge the folder does not declare fails to
# compile.

# corvel_include_root(<folder> <var>): makes the folder's include root and
# returns its path in <var>.
function(corvel_include_root folder var)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${var} ${root} PARENT_SCOPE)
endfunction()

# corvel_library(<folder> SOURCES ... [USES folder...] [LIBS ...] [PRIVATE_LIBS ...])
# Makes corvel_<folder> from the sources; USES names the folders below it
# that it may use (their libraries are linked publicly).
function(corvel_library folder)
  cmake_parse_arguments(L "" "" "SOURCES;USES;LIBS;PRIVATE_LIBS" ${ARGN})
  set(target corvel_${folder})
  add_library(${target} STATIC ${L_SOURCES})
  corvel_include_root(${folder} root)
  target_include_directories(${target} PUBLIC ${root})
  set(uses)
  foreach(use IN LISTS L_USES)
    list(APPEND uses corvel_${use})
  endforeach()
  target_link_libraries(${target} PUBLIC ${uses} ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()
