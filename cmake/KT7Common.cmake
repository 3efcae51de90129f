# Shared compile settings for every target of the project.
set(KT7_WARNINGS -Wall -Wextra)
set(KT7_SANITIZER_FLAGS)
if(KT7_SANITIZE)
  set(KT7_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${KT7_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(${KT7_WARNINGS})

# kt7_library_defaults(target build-define): the export macro of a library is
# switched to "export" while the library itself is compiled.
function(kt7_library_defaults target define)
  target_compile_definitions(${target} PRIVATE ${define}=1)
  # Exported symbols only: refuse undefined references at link time.
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# kt7_add_gtest(name SOURCES ... [LIBS ...] [ENV ...] [LABELS ...] [TIMEOUT n]
#               [RESOURCE_LOCK name])
# One test executable; every test case runs as a process of its own under
# CTest, so that settings read once per process start fresh in each case.
# RESOURCE_LOCK keeps every case apart from all other tests holding that
# lock (fixed ports and other machine-wide things).
function(kt7_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kt7testsupport GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND _props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  # Tests never touch the user's real registry store: each test program
  # gets a store file of its own in the build tree. The environment goes
  # through /usr/bin/env as the program's launcher, which test discovery
  # and every test run both use.
  set(_env "KT7_REGISTRY_FILE=${CMAKE_BINARY_DIR}/test-registry/${name}.json")
  if(T_ENV)
    list(APPEND _env ${T_ENV})
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-registry)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${_env}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${_props})
endfunction()
