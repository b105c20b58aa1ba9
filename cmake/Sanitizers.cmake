# OBLINOR_SANITIZE=address,undefined or =thread instruments everything we build.
if(OBLINOR_SANITIZE)
  if(OBLINOR_SANITIZE MATCHES "thread" AND OBLINOR_SANITIZE MATCHES "address")
    message(FATAL_ERROR "OBLINOR_SANITIZE: thread cannot be combined with address")
  endif()
  add_compile_options(-fsanitize=${OBLINOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OBLINOR_SANITIZE})
endif()
