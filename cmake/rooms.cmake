# Rooms: one static library per group of folders under src/, linked along the include
# graph, so that a wrong-way include fails to link instead of growing the dependency web.
#
# kestrune_room(<target> [FILES <file>...] [DIRS <folder>...])
#   FILES: single sources carved out of a folder (paths below src/, without extension
#          for a .cpp/.hpp pair), claimed before any folder is globbed.
#   DIRS:  whole folders (one level each): every .cpp in them that no earlier room
#          claimed, so a new file lands in its folder's library without a CMake edit.
# A room without sources is an INTERFACE library. Every folder and carved file is
# recorded, so that programs can be linked by what they include
# (kestrune_link_by_includes) and a source in no room stops the configure step
# (kestrune_check_rooms).
set(KESTRUNE_SRC ${CMAKE_SOURCE_DIR}/src)

function(kestrune_room target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FILES;DIRS")
  get_property(claimed GLOBAL PROPERTY KESTRUNE_CLAIMED_SOURCES)
  set(sources)
  foreach(file IN LISTS arg_FILES)
    get_filename_component(ext ${file} LAST_EXT)
    if(ext STREQUAL "")
      set_property(GLOBAL PROPERTY KESTRUNE_ROOM_OF_FILE_${file}.hpp ${target})
      if(EXISTS ${KESTRUNE_SRC}/${file}.cpp)
        list(APPEND sources ${KESTRUNE_SRC}/${file}.cpp)
      endif()
    elseif(ext STREQUAL ".cpp")
      list(APPEND sources ${KESTRUNE_SRC}/${file})
    else()
      set_property(GLOBAL PROPERTY KESTRUNE_ROOM_OF_FILE_${file} ${target})
    endif()
  endforeach()
  foreach(dir IN LISTS arg_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${KESTRUNE_SRC}/${dir}/*.cpp)
    foreach(src IN LISTS dir_sources)
      if(NOT src IN_LIST claimed)
        list(APPEND sources ${src})
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY KESTRUNE_ROOM_OF_DIR_${dir} ${target})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_CLAIMED_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_ROOMS ${target})

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${KESTRUNE_SRC})
    kestrune_use_precompiled_header(${target} library)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${KESTRUNE_SRC})
  endif()
endfunction()

# The library that holds the header `include` (as written in an #include "..."): a
# carved file first, then its folder, then the folders above it; empty when none.
function(kestrune_room_of_include out include)
  get_property(room GLOBAL PROPERTY KESTRUNE_ROOM_OF_FILE_${include})
  get_filename_component(dir ${include} DIRECTORY)
  while(NOT room AND NOT dir STREQUAL "")
    get_property(room GLOBAL PROPERTY KESTRUNE_ROOM_OF_DIR_${dir})
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  set(${out} ${room} PARENT_SCOPE)
endfunction()

# Links `target` to the library of every project header its `sources` include: a program
# PRIVATE, a library PUBLIC (its headers hand their includes on to whoever includes them). A
# header found beside the including file is the program's own, not a library's: its own
# includes are read in turn, so that a program also links what its fixtures and helpers
# include.
# The includes are read at configure time: a source that starts to include another room
# needs a new cmake run (a fresh tree, or `cmake build/<kind>`) before it links.
function(kestrune_link_by_includes target)
  set(libraries)
  set(pending ${ARGN})
  set(read)
  while(pending)
    list(POP_FRONT pending src)
    get_filename_component(src ${src} ABSOLUTE)
    if(src IN_LIST read)
      continue()
    endif()
    list(APPEND read ${src})
    get_filename_component(src_dir ${src} DIRECTORY)
    file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" include "${line}")
      if(EXISTS ${src_dir}/${include})
        list(APPEND pending ${src_dir}/${include})
      else()
        kestrune_room_of_include(room ${include})
        if(room)
          list(APPEND libraries ${room})
        endif()
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES libraries)
  list(REMOVE_ITEM libraries ${target})
  if(libraries)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE ${libraries})
    else()
      target_link_libraries(${target} PUBLIC ${libraries})
    endif()
  endif()
endfunction()

# Stops the configure step when a source under src/ belongs to no room.
function(kestrune_check_rooms)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${KESTRUNE_SRC}/*.cpp)
  get_property(claimed GLOBAL PROPERTY KESTRUNE_CLAIMED_SOURCES)
  list(REMOVE_ITEM all_sources ${KESTRUNE_SRC}/main.cpp ${claimed})
  if(all_sources)
    list(JOIN all_sources "\n  " unplaced)
    message(FATAL_ERROR "These sources belong to no library; add their folder to a room in src/CMakeLists.txt:\n  ${unplaced}")
  endif()
endfunction()
