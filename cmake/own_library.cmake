# Libraries of their own beside src/ (hallet_proto, hallet): sources in <library>/src/, tests
# in <library>/tests/, each called from the library's own CMakeLists.txt.

# Every packet of the QUIC tests goes through the protocol core's AEAD, header protection,
# loss recovery and (in its tests' support) the network simulator. A library's folder sets
# KESTRUNE_SANITIZER_O1 to have its library and tests' support compile at -O1 in the
# sanitizer tree, the rest staying at -O0: the QUIC road's end-to-end run and the core's
# tests take half the processor time, for a third more compile time of a few units. Not
# for code with Asio coroutines: g++ 12 at -O1 takes their frames' sized delete for a
# mismatched one (-Wmismatched-new-delete).
function(kestrune_sanitizer_optimisation target)
  if(KESTRUNE_SANITIZE AND KESTRUNE_SANITIZER_O1)
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# The static library of every .cpp under src/. Programs include its headers as
# "<library>/<path>.hpp" through a link in the build tree, so that an include names the
# library it comes from (and cmake/rooms.cmake links programs by that name).
function(kestrune_own_library library)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${library} STATIC ${sources})
  kestrune_sanitizer_optimisation(${library})
  set(include_root ${CMAKE_CURRENT_BINARY_DIR}/include)
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${include_root}/${library} SYMBOLIC)
  target_include_directories(${library} PUBLIC ${include_root})
  set_property(GLOBAL PROPERTY KESTRUNE_ROOM_OF_DIR_${library} ${library})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_OWN_LIBRARIES ${library})
endfunction()

# The test program of a library: every tests/**/*_test.cpp in one program, test_<library>,
# compiled in unity batches like the gateway's own test groups (a program per folder emitted
# the GoogleTest and Asio templates again for each), and run from the library's tests/ folder.
#
# A folder's other sources (a simulator, test peers' nodes) are a library that other test
# folders, benchmarks and fuzz targets include as "<folder>/<file>.hpp". The test support
# library is defined after the calling directory, so programs are linked by their includes
# once the whole tree is read.
function(kestrune_library_tests library)
  set(tests_root ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${tests_root}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  set(name test_${library})
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${library} kestrune_test_support)
  set(test_dirs)
  foreach(src IN LISTS tests)
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND test_dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES test_dirs)
  foreach(dir IN LISTS test_dirs)
    file(RELATIVE_PATH rel ${tests_root} ${dir})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    file(GLOB dir_support CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(REMOVE_ITEM dir_support ${dir_sources})
    if(dir_support)
      string(REPLACE "/" "_" support "test_${library}_${rel}_support")
      add_library(${support} STATIC ${dir_support})
      kestrune_sanitizer_optimisation(${support})
      target_include_directories(${support} PUBLIC ${tests_root})
      target_link_libraries(${support} PUBLIC ${library} kestrune_test_support)
      set_property(GLOBAL PROPERTY KESTRUNE_ROOM_OF_DIR_${rel} ${support})
      file(GLOB support_headers CONFIGURE_DEPENDS ${dir}/*.hpp)
      cmake_language(EVAL CODE
        "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL kestrune_link_by_includes [[${support}]] ${dir_support} ${support_headers})")
      target_link_libraries(${name} PRIVATE ${support})
    endif()
  endforeach()
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL kestrune_link_by_includes [[${name}]] ${tests})")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tests)
  kestrune_add_test_program(${name} WORKING_DIRECTORY ${tests_root})
endfunction()
