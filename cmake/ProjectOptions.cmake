# Compiler settings every target of the project links: warnings, sanitizers and the definitions
# that let Asio and Beast be compiled once (in framework/boost_impl/) instead of in every
# translation unit.
add_library(project_options INTERFACE)
add_library(stars::project_options ALIAS project_options)

target_compile_features(project_options INTERFACE cxx_std_20)
# The warnings are this project's own: a bot built against the installed libraries keeps its own
# (BUILD_INTERFACE); the C++ standard and the definitions go with the libraries, which need them.
target_compile_options(project_options INTERFACE $<BUILD_INTERFACE:-Wall -Wextra -Wpedantic
  # Designated initializers leave members out on purpose ({.reply_markup = ...}).
  -Wno-missing-field-initializers
  # GCC 12 reports Asio's own coroutine-frame allocator as mismatched (a known false positive).
  -Wno-mismatched-new-delete>)
if(STARS_WERROR)
  target_compile_options(project_options INTERFACE $<BUILD_INTERFACE:-Werror>)
endif()
target_compile_definitions(project_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)

if(STARS_SANITIZE)
  # float-cast-overflow (a double cast to an integer type that cannot hold it) is part of clang's
  # "undefined" but not of GCC's.
  target_compile_options(project_options INTERFACE
    -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow
    -fno-omit-frame-pointer)
  target_link_options(project_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()

# ThreadSanitizer cannot be combined with AddressSanitizer, so it is a switch of its own.
# -Wno-tsan: GCC warns for each std::atomic_thread_fence, which TSan cannot follow. Asio has two:
# the fences around a handler run inline on the calling thread (nothing crosses threads there),
# and the acquire fence of its reference counts, whose miss would show as a report when the last
# owner on another thread frees the object, not as a silent gap.
option(STARS_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(STARS_SANITIZE_THREAD)
  if(STARS_SANITIZE)
    message(FATAL_ERROR "STARS_SANITIZE_THREAD and STARS_SANITIZE cannot be used together")
  endif()
  target_compile_options(project_options INTERFACE
    -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(project_options INTERFACE -fsanitize=thread)
endif()
