# OBLINOR_SANITIZE=address,undefined or =thread instruments everything we build.
if(OBLINOR_SANITIZE)
  if(OBLINOR_SANITIZE MATCHES "thread" AND OBLINOR_SANITIZE MATCHES "address")
    message(FATAL_ERROR "OBLINOR_SANITIZE: thread cannot be combined with address")
  endif()
  add_compile_options(-fsanitize=${OBLINOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OBLINOR_SANITIZE})
endif()

# Shared libraries refuse undefined symbols, except when clang instruments
# them: its sanitizer runtime is linked into the executable, not the library.
set(OBLINOR_NO_UNDEFINED "-Wl,--no-undefined")
if(OBLINOR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(OBLINOR_NO_UNDEFINED "")
endif()

# A fuzzing build instruments all our code for coverage, not only the targets.
if(OBLINOR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
