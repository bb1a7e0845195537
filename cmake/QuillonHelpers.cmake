# Helpers shared by the subdirectories.

# Directory of a software-driver variant: every variant's libraries sit in a
# folder of their own, so a test picks its driver by search path alone.
function(softgpu_dir variant out)
  set(${out} ${QUILLON_BIN_DIR}/softgpu/${variant} PARENT_SCOPE)
endfunction()

# quillon_add_gtest(<name> SOURCES ... [LIBS ...] [DRIVER <variant>|NONE]
#                   [ENV k=v ...] [LABELS ...] [NO_DISCOVER])
# Builds a GoogleTest program and registers it with CTest. Under the win32
# preset it runs through Wine (the cross-compiling emulator). DRIVER puts that
# software-driver variant on the library search path (default: "default").
function(quillon_add_gtest name)
  cmake_parse_arguments(T "NO_DISCOVER" "DRIVER" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main ${T_LIBS})
  if(NOT T_DRIVER)
    set(T_DRIVER default)
  endif()
  set(env ${T_ENV})
  if(NOT T_DRIVER STREQUAL "NONE")
    softgpu_dir(${T_DRIVER} drvdir)
    if(WIN32)
      list(APPEND env "WINEPATH=${drvdir}")
    else()
      list(APPEND env "LD_LIBRARY_PATH=${drvdir}")
    endif()
  endif()
  list(APPEND env "QUILLON_BIN_DIR=${QUILLON_BIN_DIR}" "QUILLON_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(QUILLON_SANITIZE MATCHES "address")
    list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  elseif(QUILLON_SANITIZE MATCHES "thread")
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
