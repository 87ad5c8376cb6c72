# Precompiled headers: Asio, Beast and JSON (and GoogleTest for the tests) are parsed once per
# build instead of again in nearly every translation unit. Two targets make the headers; every
# other target of the project reuses one of them (REUSE_FROM), which GCC accepts only when the
# compile options match: they do, since the options come from project_options and the build
# type. GCC refuses a header precompiled with other options (-Winvalid-pch, an error with
# STARS_WERROR) rather than using it wrongly.
#
# GCC also refuses the header in a unit that lacks one of the definitions it was made with, so the
# targets that make it have only project_options' and Boost.JSON's, and only the targets that
# link Boost.JSON (nearly all, through the framework) reuse it.
#
# stars_precompile_headers() is called once, after every target is declared.

# Off by default, and in the ci preset, which compiles each file as it is written, so that a
# missing #include shows there; the sanitizer presets, which compile the same files again, turn
# it on. (GCC 12 at -O2 also reports false -Warray-bounds in a few units when they use the
# precompiled headers.)
option(STARS_PRECOMPILE_HEADERS "Precompile the heavy third-party headers" OFF)

set(stars_pch_headers
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/core/flat_buffer.hpp> <boost/beast/core/tcp_stream.hpp>
  <boost/beast/http/message.hpp> <boost/beast/http/string_body.hpp>
  <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/parse.hpp>
  <boost/json/serialize.hpp> <boost/json/value.hpp>)

# The targets under `directory` and its subdirectories.
function(stars_targets_under directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    stars_targets_under(${subdirectory} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether `target` links `wanted`, directly or through the libraries it links.
function(stars_links target wanted out)
  set(${out} FALSE PARENT_SCOPE)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND queue ${interface})
    endif()
    get_target_property(imported ${current} IMPORTED)
    if(NOT imported)
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND queue ${direct})
      endif()
    endif()
  endwhile()
endfunction()

function(stars_precompile_headers)
  if(NOT STARS_PRECOMPILE_HEADERS)
    return()
  endif()
  # libpq's pkg-config asks for 64-bit file offsets; every unit gets them, so that all can share
  # the headers. On a 64-bit system they change nothing.
  target_compile_definitions(project_options INTERFACE $<BUILD_INTERFACE:_FILE_OFFSET_BITS=64>)
  set(source ${PROJECT_SOURCE_DIR}/cmake/precompiled_headers.cpp)
  add_library(stars_pch OBJECT ${source})
  target_link_libraries(stars_pch PRIVATE stars::project_options Boost::headers Boost::json)
  target_precompile_headers(stars_pch PRIVATE ${stars_pch_headers})
  if(BUILD_TESTING)
    add_library(stars_test_pch OBJECT ${source})
    target_link_libraries(stars_test_pch
      PRIVATE stars::project_options Boost::headers Boost::json GTest::gmock GTest::gtest)
    target_precompile_headers(stars_test_pch
      PRIVATE ${stars_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
  endif()

  stars_targets_under(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^stars_(test_)?pch$")
      continue()
    endif()
    stars_links(${target} Boost::json links_json)
    if(NOT links_json)
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(BUILD_TESTING AND "GTest::gtest_main" IN_LIST libraries)
      target_precompile_headers(${target} REUSE_FROM stars_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM stars_pch)
    endif()
  endforeach()
endfunction()
