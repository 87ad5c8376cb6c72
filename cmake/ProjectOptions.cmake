# Compiler settings every target of the project links: warnings, sanitizers and the definitions
# that let Asio and Beast be compiled once (in framework/src/boost_impl.cpp) instead of in every
# translation unit.
add_library(project_options INTERFACE)
add_library(stars::project_options ALIAS project_options)

target_compile_features(project_options INTERFACE cxx_std_20)
target_compile_options(project_options INTERFACE -Wall -Wextra -Wpedantic
  # Designated initializers leave members out on purpose ({.reply_markup = ...}).
  -Wno-missing-field-initializers
  # GCC 12 reports Asio's own coroutine-frame allocator as mismatched (a known false positive).
  -Wno-mismatched-new-delete)
if(STARS_WERROR)
  target_compile_options(project_options INTERFACE -Werror)
endif()
target_compile_definitions(project_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)

if(STARS_SANITIZE)
  target_compile_options(project_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(project_options INTERFACE -fsanitize=address,undefined)
endif()
