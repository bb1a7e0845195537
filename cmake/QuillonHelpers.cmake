# Helpers shared by the subdirectories.

# quillon_add_subdirectories(<dir>...)
# Adds each folder, which must have a CMakeLists.txt: a folder renamed or
# gone stops the configure step instead of leaving its programs and tests out.
function(quillon_add_subdirectories)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt is missing: "
                          "a folder of the build was renamed or removed (its list is in ${CMAKE_CURRENT_LIST_FILE})")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# quillon_require_targets(<what> <target>...)
# Stops the configure step when a target that a suite needs is not defined.
function(quillon_require_targets what)
  foreach(t ${ARGN})
    if(NOT TARGET ${t})
      message(FATAL_ERROR "${what} needs the target ${t}, which the build no longer defines")
    endif()
  endforeach()
endfunction()

# quillon_check_fixtures(<folder>)
# The fixture streams are the cases of several suites, which read them from
# <folder>/list.txt. Stops the configure step when a listed stream, or the
# .framemd5 or .order beside an H.264 one (the .framemd5 beside an HEVC
# one) is missing, or when a stream in
# the folder is not listed: a fixture renamed or deleted cannot take its
# cases with it unseen. The folder is globbed again at every build.
function(quillon_check_fixtures folder)
  set(list_file ${folder}/list.txt)
  if(NOT EXISTS ${list_file})
    message(FATAL_ERROR "${list_file} is missing: it lists the fixture streams (scripts/make-fixtures writes it)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(listed "")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    list(APPEND listed ${line})
    set(needed ${line})
    if(line MATCHES "\\.h264$")
      string(REGEX REPLACE "\\.h264$" "" base ${line})
      list(APPEND needed ${base}.framemd5 ${base}.order)
    elseif(line MATCHES "\\.hevc$")
      string(REGEX REPLACE "\\.hevc$" "" base ${line})
      list(APPEND needed ${base}.framemd5)
    endif()
    foreach(f ${needed})
      if(NOT EXISTS ${folder}/${f})
        message(FATAL_ERROR "${folder}/${f} is missing, but ${list_file} lists ${line}: "
                            "restore it, or remake the fixtures and their list with scripts/make-fixtures")
      endif()
    endforeach()
  endforeach()
  file(GLOB_RECURSE present CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h264 ${folder}/*.hevc
       ${folder}/*.mp4)
  foreach(f ${present})
    if(NOT f IN_LIST listed)
      message(FATAL_ERROR "${folder}/${f} is not in ${list_file}: list it, so that the suites take it as a case")
    endif()
  endforeach()
endfunction()

# Directory of a software-driver variant: every variant's libraries sit in a
# folder of their own, so a test picks its driver by search path alone.
function(softgpu_dir variant out)
  set(${out} ${QUILLON_BIN_DIR}/softgpu/${variant} PARENT_SCOPE)
endfunction()

include(GoogleTest)

# quillon_add_gtest(<name> SOURCES ... [LIBS ...] [DRIVER <variant>|NONE]
#                   [ENV k=v ...] [RESOURCE_LOCK lock [LOCKED_CASES filter]])
# Builds a GoogleTest program and registers each of its cases with CTest as
# "<name>.<Suite>.<Case>", so that CTest lists, runs and reports every case.
# The cases are listed when a test run starts (PRE_TEST): a build under
# make -j never runs a test program, nor Wine beside the compilers. Under the
# Windows presets the listing and the cases run through Wine (the
# cross-compiling emulator). DRIVER puts that software-driver variant where
# the program finds it (default: "default"): on the library search path on
# Linux, beside the program on Windows (scripts/wine-beside). RESOURCE_LOCK is held by every
# case, or only by those that the GoogleTest filter LOCKED_CASES selects (the
# other cases of the program then run beside them).
#
# The environment is set by `cmake -E env` in front of the program rather than
# by the ENVIRONMENT property: the listing then sees what the cases see (the
# parameterised suites list the fixtures of QUILLON_SOURCE_DIR), and no list
# value has to survive the generated scripts.
#
# Cases of the suites named *Child are the child side of a parent case, which
# starts the program again with the child's filter and environment: they are
# never registered of their own (they could only skip).
function(quillon_add_gtest name)
  cmake_parse_arguments(T "" "DRIVER;RESOURCE_LOCK;LOCKED_CASES" "SOURCES;LIBS;ENV" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quillon_add_gtest(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main ${T_LIBS})
  if(NOT T_DRIVER)
    set(T_DRIVER default)
  endif()
  set(env ${T_ENV})
  set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  if(NOT T_DRIVER STREQUAL "NONE")
    softgpu_dir(${T_DRIVER} drvdir)
    if(WIN32)
      # The driver is opened from the program's folder, never from PATH:
      # the program runs from beside the variant's libraries.
      set(emulator ${CMAKE_SOURCE_DIR}/scripts/wine-beside ${drvdir} ${CMAKE_CROSSCOMPILING_EMULATOR})
    else()
      list(APPEND env "LD_LIBRARY_PATH=${drvdir}")
    endif()
  endif()
  list(APPEND env "QUILLON_BIN_DIR=${QUILLON_BIN_DIR}" "QUILLON_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(QUILLON_SANITIZE MATCHES "address")
    list(APPEND env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  elseif(QUILLON_SANITIZE MATCHES "thread")
    list(APPEND env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  endif()
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${env};${emulator}")
  set(props "")
  if(WIN32)
    list(APPEND props FIXTURES_REQUIRED wine_server)
  endif()
  # The names are GoogleTest's own (NO_PRETTY_VALUES): CMake would otherwise
  # append the parameter's printout to the names of named parameters.
  set(discover TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES NO_PRETTY_TYPES)
  set(children "*Child.*")
  if(T_RESOURCE_LOCK AND T_LOCKED_CASES)
    gtest_discover_tests(${name} ${discover} TEST_FILTER "${T_LOCKED_CASES}-${children}"
                         PROPERTIES ${props} RESOURCE_LOCK ${T_RESOURCE_LOCK})
    gtest_discover_tests(${name} ${discover} TEST_FILTER "-${T_LOCKED_CASES}:${children}" PROPERTIES ${props})
  elseif(T_RESOURCE_LOCK)
    gtest_discover_tests(${name} ${discover} TEST_FILTER "-${children}"
                         PROPERTIES ${props} RESOURCE_LOCK ${T_RESOURCE_LOCK})
  else()
    gtest_discover_tests(${name} ${discover} TEST_FILTER "-${children}" PROPERTIES ${props})
  endif()
endfunction()

# quillon_discover_on_display(<target> TIMEOUT <s>)
# Registers each case of a GoogleTest program that runs on a display and in a
# Wine prefix of its own (tests/tarvik/run-on-display), as
# "<target>.<Suite>.<Case>". The cases share the program's prefix, whose
# registry they write and whose processes the runner ends on its way out:
# they hold a lock of that name and so run one after the other, beside every
# other test. TIMEOUT bounds each case.
function(quillon_discover_on_display target)
  cmake_parse_arguments(T "" "TIMEOUT" "" ${ARGN})
  set(prefix ${CMAKE_BINARY_DIR}/wineprefix-${target})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;QUILLON_BIN_DIR=${QUILLON_BIN_DIR};QUILLON_SOURCE_DIR=${CMAKE_SOURCE_DIR};${CMAKE_SOURCE_DIR}/tests/tarvik/run-on-display;${prefix}")
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES NO_PRETTY_TYPES
    TEST_FILTER "-*Child.*"
    PROPERTIES RESOURCE_LOCK wineprefix-${target} TIMEOUT ${T_TIMEOUT} LABELS tarvik)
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
