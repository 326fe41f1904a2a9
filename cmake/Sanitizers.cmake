if(CORVEL_SANITIZE AND CORVEL_SANITIZE_THREAD)
  message(FATAL_ERROR "CORVEL_SANITIZE and CORVEL_SANITIZE_THREAD exclude each other: configure a separate tree")
endif()

if(CORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CORVEL_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(CORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVEL_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  if(CORVEL_SANITIZE_THREAD)
    message(FATAL_ERROR "CORVEL_FUZZ builds with AddressSanitizer: not together with CORVEL_SANITIZE_THREAD")
  endif()
  # Instrument everything for coverage; the fuzz drivers add -fsanitize=fuzzer
  # themselves. With CORVEL_SANITIZE the same tree also builds the tests.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT CORVEL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()
