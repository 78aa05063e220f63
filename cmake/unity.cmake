# Unity builds: each target compiles its sources in batches, one translation unit per batch
# (of eight sources at most in the sanitizer tree). At -O0 with the sanitizers most of a source's compile time is the code of the Asio,
# Beast and GoogleTest templates it uses, emitted again in every unit that uses them; a batch
# emits it once, which halves the processor time of a cold build.
#
# The batches are our own files, not CMake's: CMake's include each source by its absolute
# path, so a clone in another folder would miss the compiler cache for every batch. Ours name
# the sources relative to the batch file, which is the same in every clone of the tree.
#
# A source marked SKIP_UNITY_BUILD_INCLUSION compiles alone; a target whose UNITY_BUILD is
# OFF is left whole. -DKESTRUNE_UNITY=OFF turns batching off (an edit-compile loop then
# recompiles one file alone).
#
# The optimised tree compiles each library in one unit: at -O2 a unit spends much of its
# time on what its sources share (the headers beyond the precompiled one, the Asio and
# standard templates they instantiate, the loading of the precompiled header itself), which
# one unit pays once. The QUIC core's 63 sources took 46 processor-seconds in one unit, 58
# in two and 230 in its fifteen units of eight and of one; the largest unit (the WebSocket
# gateway's, under two minutes) is no long pole for a two-core build of seven or eight.
# The sanitizer tree keeps batches of eight: its test programs have many more sources, and
# an edit there recompiles one batch.
option(KESTRUNE_UNITY "Compile each target's sources in batches (unity build)" ON)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(unity_batch_default 64)
else()
  set(unity_batch_default 8)
endif()
set(KESTRUNE_UNITY_BATCH_SIZE ${unity_batch_default} CACHE STRING "Most sources in one unity batch")

if(KESTRUNE_UNITY)
  # Every target starts with UNITY_BUILD ON (a target may turn it off); the batching at the
  # end of the configure step turns it off again, so that CMake does not batch a second time.
  set(CMAKE_UNITY_BUILD ON)
  # A coroutine frame that holds a type of a source's anonymous namespace is no fault when
  # that source is included into its batch, though g++ warns as it would for a header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

# The targets defined in `dir` and below.
function(kestrune_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kestrune_targets_below(below ${subdir})
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Replaces the C++ sources of `target` by batch files that include them.
function(kestrune_batch_target target)
  get_target_property(unity ${target} UNITY_BUILD)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  if(NOT unity)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batch_dir ${CMAKE_BINARY_DIR}/unity/${target})
  set(kept)
  set(batched)
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<")
      list(APPEND kept ${src})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(alone ${path} DIRECTORY ${source_dir} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${path} DIRECTORY ${source_dir} GENERATED)
    if(path MATCHES "\\.(cpp|cc)$" AND NOT alone AND NOT generated)
      list(APPEND batched ${path})
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # As few batches as the size allows, of even sizes: nine sources make batches of five
  # and four, not of eight and one (a unit of its own for one source costs nearly as much
  # as the batch of eight).
  math(EXPR batch_count "(${count} + ${KESTRUNE_UNITY_BATCH_SIZE} - 1) / ${KESTRUNE_UNITY_BATCH_SIZE}")
  set(batches)
  set(index 0)
  set(placed 0)
  set(content "")
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH relative ${batch_dir} ${path})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR placed "${placed} + 1")
    # Batch `index` ends after source (index + 1) * count / batch_count.
    math(EXPR batch_end "(${index} + 1) * ${count} / ${batch_count}")
    if(placed EQUAL batch_end)
      file(CONFIGURE OUTPUT ${batch_dir}/batch_${index}.cpp CONTENT "${content}")
      list(APPEND batches ${batch_dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()

function(kestrune_batch_all_targets)
  kestrune_targets_below(targets ${CMAKE_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY|SHARED_LIBRARY)$")
      kestrune_batch_target(${target})
    endif()
  endforeach()
endfunction()

if(KESTRUNE_UNITY)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kestrune_batch_all_targets)
endif()
