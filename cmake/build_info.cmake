# The build information shown by --version lives in one generated source file: the
# source revision, the build time and the build kind. It is written at configure time
# and checked again on every build; it is rewritten (with a new build time) only when the
# revision, the kind or the version differ, so an unchanged tree rebuilds nothing.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(KESTRUNE_BUILD_KIND "release")
else()
  set(KESTRUNE_BUILD_KIND "debug")
endif()
set(KESTRUNE_BUILD_INFO_SOURCE ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
set(kestrune_build_info_args
  -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
  -DTEMPLATE=${CMAKE_SOURCE_DIR}/src/lib/build_info.cpp.in
  -DOUTPUT=${KESTRUNE_BUILD_INFO_SOURCE}
  -DKIND=${KESTRUNE_BUILD_KIND}
  -DVERSION=${PROJECT_VERSION}
  -P ${CMAKE_SOURCE_DIR}/cmake/write_build_info.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} ${kestrune_build_info_args} COMMAND_ERROR_IS_FATAL ANY)
add_custom_target(kestrune_build_info
  COMMAND ${CMAKE_COMMAND} ${kestrune_build_info_args}
  BYPRODUCTS ${KESTRUNE_BUILD_INFO_SOURCE}
  VERBATIM)
