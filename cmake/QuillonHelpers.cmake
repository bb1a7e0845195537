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
  if(WIN32)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_server)
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Windows builds: one wineserver for the private prefix from the first test
# under the emulator to the last (scripts/wine-server says why). Tests that
# run under the emulator require the fixture wine_server.
function(quillon_wine_server_fixture)
  if(NOT WIN32)
    return()
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(arch win64)
  else()
    set(arch win32)
  endif()
  add_test(NAME wine_server_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server start)
  add_test(NAME wine_server_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-server stop)
  set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine_server ENVIRONMENT QUILLON_WINEARCH=${arch})
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_server ENVIRONMENT QUILLON_WINEARCH=${arch})
endfunction()
