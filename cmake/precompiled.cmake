# Precompiled headers: the third-party headers that most sources reach through the
# configuration, the runtime and the tests (the standard library, fmt, Asio with its
# coroutines and parallel groups, the Beast error and role headers, Boost.URL, OpenSSL's
# declarations; GoogleTest and GoogleMock for tests) are parsed once per tree, by two
# small owner targets, and every library, program and test reuses their header, but for
# the rooms that reach neither Asio nor OpenSSL (PLAIN in cmake/rooms.cmake). Headers that
# few sources include (nlohmann/json, the rest of Beast) stay out: a larger header costs
# every source that loads it (with both, a fifth larger, each unit's load took a second and
# a half more, twice what the ten units that include them saved in the optimised tree).
# Asio's TLS headers stay out too: each source that includes them refers to libcrypto,
# which not every program links.
#
# A precompiled header is only used by compilations with the same macros, so the macros
# that imported targets add to their users (fmt's, Boost.URL's, and _REENTRANT from the
# -pthread of RE2 and GoogleTest) are given to every target here. Compile with
# -DKESTRUNE_PCH=OFF to check that each source includes what it uses.
#
# Off by default with clang (the fuzz tree): clang writes the absolute paths of the build
# tree into its precompiled header, so a clone in another folder misses the compiler cache
# for every source that loads it, and the header saves only a tenth of that tree's time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(pch_default OFF)
else()
  set(pch_default ON)
endif()
option(KESTRUNE_PCH "Compile with precompiled headers" ${pch_default})

add_compile_definitions(
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
  $<TARGET_PROPERTY:Boost::url,INTERFACE_COMPILE_DEFINITIONS>)
add_compile_options(-pthread)

set(kestrune_pch_library_headers
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error> <utility> <variant>
  <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/this_coro.hpp> <boost/asio/deferred.hpp> <boost/asio/post.hpp>
  <boost/asio/experimental/parallel_group.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>
  <boost/beast/core/role.hpp> <boost/beast/websocket/error.hpp>
  <boost/url/url.hpp>
  <openssl/evp.h> <openssl/ssl.h> <openssl/x509.h>)
set(kestrune_pch_test_headers ${kestrune_pch_library_headers} <gtest/gtest.h> <gmock/gmock.h>)

if(KESTRUNE_PCH)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Without it clang stamps the header's time into the precompiled file, and ccache
    # cannot reuse compilations that load it.
    add_compile_options(-Xclang -fno-pch-timestamp)
  else()
    # Lets ccache hash the precompiled header in its preprocessor mode (gcc).
    add_compile_options(-fpch-preprocess)
  endif()

  set(kinds library)
  if(TARGET GTest::gtest)
    list(APPEND kinds test)
  endif()
  foreach(kind IN LISTS kinds)
    add_library(kestrune_pch_${kind} OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled_anchor.cpp)
    target_precompile_headers(kestrune_pch_${kind} PRIVATE ${kestrune_pch_${kind}_headers})
    target_link_libraries(kestrune_pch_${kind} PRIVATE Boost::headers fmt::fmt OpenSSL::SSL)
  endforeach()
  if(TARGET GTest::gtest)
    # GoogleTest adds a macro of its own to its users.
    target_link_libraries(kestrune_pch_test PRIVATE GTest::gtest GTest::gmock)
  endif()
endif()

# kestrune_use_precompiled_header(<target> <library|test>): `target` compiles with the
# tree's precompiled header of that kind (test: with GoogleTest).
function(kestrune_use_precompiled_header target kind)
  if(KESTRUNE_PCH)
    target_precompile_headers(${target} REUSE_FROM kestrune_pch_${kind})
  endif()
endfunction()
