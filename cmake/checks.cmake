# Build options for the checking builds.
#
# TAVELO_WERROR: warnings in our code fail the build.
# TAVELO_SANITIZE: a comma-separated list handed to -fsanitize=, such as
# "address,undefined" or "thread"; every target of the tree, the programs
# that the tests start as child processes included, is built with it.
option(TAVELO_WERROR "Treat compiler warnings as errors" OFF)
set(TAVELO_SANITIZE "" CACHE STRING
    "Sanitizers to build with (address,undefined or thread)")

if(TAVELO_WERROR)
  add_compile_options(-Werror)
endif()

if(TAVELO_SANITIZE)
  if(TAVELO_SANITIZE MATCHES "thread" AND TAVELO_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot be combined")
  endif()
  # Every report is fatal: UBSan does not carry on after a finding. -O1,
  # the level the sanitizers are made for, after the build type's own:
  # with them, -O2 doubles the compile time.
  add_compile_options(-fsanitize=${TAVELO_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all -O1)
  add_link_options(-fsanitize=${TAVELO_SANITIZE})
endif()
