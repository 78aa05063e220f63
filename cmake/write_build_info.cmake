# Script mode: writes OUTPUT from TEMPLATE unless it already holds this revision, kind and
# version. Arguments: SOURCE_DIR, TEMPLATE, OUTPUT, KIND, VERSION.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE KESTRUNE_BUILD_REV
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rev_status)
string(LENGTH "${KESTRUNE_BUILD_REV}" rev_length)
if(NOT rev_status EQUAL 0 OR NOT KESTRUNE_BUILD_REV MATCHES "^[0-9a-f]+$" OR NOT rev_length EQUAL 40)
  string(REPEAT "0" 40 KESTRUNE_BUILD_REV)
endif()

if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} current)
  if(current MATCHES "\\.revision = \"${KESTRUNE_BUILD_REV}\""
     AND current MATCHES "\\.kind = \"${KIND}\""
     AND current MATCHES "\\.short_version = \"${VERSION}\"")
    return()
  endif()
endif()

execute_process(
  COMMAND date -u "+%Y-%m-%d %H:%M:%S.%N"
  OUTPUT_VARIABLE KESTRUNE_BUILD_TIME
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
set(KESTRUNE_BUILD_KIND ${KIND})
set(PROJECT_VERSION ${VERSION})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
