# Rooms: one static library per group of folders under src/, linked along the include
# graph. Every room compiles against the whole of src/, and a program links whatever some
# other room brings in, so a wrong-way include would often still build: the configure step
# reads every project #include of every room (the libraries of their own too) and stops on
# one whose header's room is not in the including room's link closure, on a header in no
# room and on a cycle of links (kestrune_check_layers).
#
# kestrune_room(<target> [PLAIN] [FILES <file>...] [DIRS <folder>...])
#   PLAIN: the room's sources reach neither Asio nor OpenSSL (the standard library, fmt
#          and the rooms below them only). They compile without the tree's precompiled
#          header: loading its Asio and OpenSSL declarations cost such a unit more than the
#          parsing it saved (a third to a half of its processor time).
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
  cmake_parse_arguments(PARSE_ARGV 1 arg "PLAIN" "" "FILES;DIRS")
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
  foreach(src IN LISTS sources)
    set_property(GLOBAL PROPERTY KESTRUNE_ROOM_OF_SOURCE_${src} ${target})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_ROOMS ${target})

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${KESTRUNE_SRC})
    if(NOT arg_PLAIN)
      kestrune_use_precompiled_header(${target} library)
    endif()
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

# The targets that `target` links, directly or through the targets it links, PUBLIC, PRIVATE
# or INTERFACE alike (a static library's private links reach every program that links it).
# Imported targets (the system's libraries) are left out. Each result is kept, so that a
# room's closure reuses those of the rooms below it: call it once every link is declared.
function(kestrune_link_closure out target)
  set(closure)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending item)
    get_target_property(links ${item} LINK_LIBRARIES)
    get_target_property(interface_links ${item} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" link "${link}")
      if(NOT TARGET "${link}" OR link IN_LIST closure)
        continue()
      endif()
      get_target_property(imported ${link} IMPORTED)
      if(imported)
        continue()
      endif()
      list(APPEND closure ${link})
      get_property(known GLOBAL PROPERTY KESTRUNE_LINK_CLOSURE_${link})
      if(known)
        list(APPEND closure ${known})
      else()
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY KESTRUNE_LINK_CLOSURE_${target} ${closure})
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# Stops the configure step when an include goes against the layering. Every #include "..."
# in a room's sources and headers (the rooms of src/ and the libraries of their own,
# kestrune_own_library) that names another room's header must name a room that the including
# one links (kestrune_link_closure): otherwise the program links only because some other room
# happens to bring the library in, and the graph of src/CMakeLists.txt no longer tells what
# depends on what. A header under src/ in no room is refused too (nothing links on its
# behalf), and so is a room that links itself through others (the rooms form a DAG).
# Like kestrune_link_by_includes it reads the files when CMake runs: a fresh tree checks
# them all, in about a tenth of a second.
function(kestrune_check_layers)
  get_property(rooms GLOBAL PROPERTY KESTRUNE_ROOMS)
  get_property(own_libraries GLOBAL PROPERTY KESTRUNE_OWN_LIBRARIES)
  set(faults)
  foreach(room IN LISTS rooms own_libraries)
    kestrune_link_closure(closure_of_${room} ${room})
    if(room IN_LIST closure_of_${room})
      list(APPEND faults "${room} links itself through the rooms it links")
    endif()
  endforeach()

  # Every file with its room: a source by the room that claimed it, a header by its name as
  # an include writes it, a library of its own's files by their library.
  file(GLOB_RECURSE src_files ${KESTRUNE_SRC}/*.cpp ${KESTRUNE_SRC}/*.hpp ${KESTRUNE_SRC}/*.h)
  set(files)
  foreach(file IN LISTS src_files)
    if(file MATCHES "\\.cpp$")
      get_property(room GLOBAL PROPERTY KESTRUNE_ROOM_OF_SOURCE_${file})
    else()
      file(RELATIVE_PATH name ${KESTRUNE_SRC} ${file})
      kestrune_room_of_include(room ${name})
      if(NOT room)
        list(APPEND faults "src/${name} belongs to no room (give it one in src/CMakeLists.txt)")
      endif()
    endif()
    if(room)
      set(room_of_${file} ${room})
      list(APPEND files ${file})
    endif()
  endforeach()
  foreach(library IN LISTS own_libraries)
    get_target_property(library_dir ${library} SOURCE_DIR)
    file(GLOB_RECURSE library_files
      ${library_dir}/src/*.cpp ${library_dir}/src/*.hpp ${library_dir}/src/*.h)
    foreach(file IN LISTS library_files)
      set(room_of_${file} ${library})
    endforeach()
    list(APPEND files ${library_files})
  endforeach()

  foreach(file IN LISTS files)
    set(room ${room_of_${file}})
    file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${file})
    get_filename_component(file_dir ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" include "${line}")
      set(fault "${shown} (room ${room}) includes \"${include}\"")
      if(EXISTS ${file_dir}/${include})
        get_filename_component(included ${file_dir}/${include} ABSOLUTE)
        set(included_room ${room_of_${included}})
      else()
        if(NOT DEFINED room_of_include_${include})
          kestrune_room_of_include(room_of_include_${include} ${include})
        endif()
        set(included_room ${room_of_include_${include}})
        if(NOT included_room AND EXISTS ${KESTRUNE_SRC}/${include})
          list(APPEND faults "${fault}, which belongs to no room")
        endif()
      endif()
      if(included_room AND NOT included_room STREQUAL room
         AND NOT included_room IN_LIST closure_of_${room})
        list(APPEND faults "${fault} of room ${included_room}, which ${room} does not link")
      endif()
    endforeach()
  endforeach()

  if(faults)
    list(JOIN faults "\n  " listed)
    message(FATAL_ERROR "The rooms' layering is broken (cmake/rooms.cmake):\n  ${listed}\n"
      "Link the included room from the including one where that dependency belongs there and "
      "keeps the rooms a DAG; otherwise move the include or the helper it needs.")
  endif()
endfunction()
