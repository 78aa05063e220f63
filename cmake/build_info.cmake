# The build information shown by --version lives in one generated source file,
# written at configure time: the source revision, the build time and the build kind.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE KESTRUNE_BUILD_REV
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rev_status)
if(NOT rev_status EQUAL 0 OR NOT KESTRUNE_BUILD_REV MATCHES "^[0-9a-f]+$")
  string(REPEAT "0" 40 KESTRUNE_BUILD_REV)
endif()
execute_process(
  COMMAND date -u "+%Y-%m-%d %H:%M:%S.%N"
  OUTPUT_VARIABLE KESTRUNE_BUILD_TIME
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(KESTRUNE_BUILD_KIND "release")
else()
  set(KESTRUNE_BUILD_KIND "debug")
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/lib/build_info.cpp.in ${CMAKE_BINARY_DIR}/generated/build_info.cpp @ONLY)
