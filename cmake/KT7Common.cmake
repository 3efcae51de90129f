# Shared compile settings for every target of the project.
set(KT7_WARNINGS -Wall -Wextra)
set(KT7_SANITIZER_FLAGS)
if(KT7_SANITIZE)
  set(KT7_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${KT7_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(${KT7_WARNINGS})
# The binaries name their sources relative to the top of the tree (traces,
# debug information), never by the folder they happened to be built in; the
# build folder is listed last so that it wins where it lies in the sources.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
# Warnings stop the build where it counts (scripts/run-tests.sh, CI); the
# flag reaches the project's targets only, never CMake's own probes.
if(KT7_WERROR)
  add_compile_options(-Werror)
endif()

# kt7_library_defaults(target build-define): the export macro of a library is
# switched to "export" while the library itself is compiled.
function(kt7_library_defaults target define)
  target_compile_definitions(${target} PRIVATE ${define}=1)
  # Exported symbols only: refuse undefined references at link time. The
  # library's calls to its own functions are bound inside it, so that no
  # other definition (a test program's, a caller's) takes their place.
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic-functions)
endfunction()

# kt7_discover_gtests(name filter properties...): registers the cases of a
# test program that match a gtest filter (all of them if empty) with CTest.
function(kt7_discover_gtests name filter)
  set(_filter)
  if(filter)
    set(_filter TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    ${_filter}
    PROPERTIES ${ARGN})
endfunction()

# kt7_add_gtest(name SOURCES ... [LIBS ...] [ENV ...] [LABELS ...] [TIMEOUT n]
#               [RESOURCE_LOCK lock [LOCKED_CASES gtest-filter]]
#               [ONE_CASE_PER_PROCESS])
# One test executable; every test case runs as a process of its own under
# CTest, so that settings read once per process start fresh in each case.
# ONE_CASE_PER_PROCESS is for programs whose cases only pass that way: run by
# hand with several cases selected, the program refuses and says how to run
# them (tests/support/KT7OneCaseMain.cpp).
# RESOURCE_LOCK names what the cases share with every other program on the
# machine (a device file, a fixed port, a fixed path): CTest never runs two
# tests holding the same lock at once. With LOCKED_CASES only the cases that
# match the filter (Suite.Case:Suite.Other*) take the lock; the program's
# other cases keep running in parallel.
function(kt7_add_gtest name)
  cmake_parse_arguments(T "ONE_CASE_PER_PROCESS" "TIMEOUT;LOCKED_CASES;RESOURCE_LOCK" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(T_LOCKED_CASES AND NOT T_RESOURCE_LOCK)
    message(FATAL_ERROR "kt7_add_gtest(${name}): LOCKED_CASES without RESOURCE_LOCK")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A time-out here only ends a case that hangs: a checked build runs
  # several times slower, and more so on a loaded machine, so it gets
  # three times as long.
  if(KT7_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_ONE_CASE_PER_PROCESS)
    set(_main kt7testmain_onecase)
  else()
    set(_main GTest::gtest_main)
  endif()
  # White-box tests link objects of the library that call the text tools.
  target_link_libraries(${name} PRIVATE kt7testsupport GTest::gtest ${_main} GTest::gmock ${T_LIBS} kt7text)
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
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
  set(_locked ${_props} RESOURCE_LOCK ${T_RESOURCE_LOCK})
  if(NOT T_RESOURCE_LOCK)
    kt7_discover_gtests(${name} "" ${_props})
  elseif(NOT T_LOCKED_CASES)
    kt7_discover_gtests(${name} "" ${_locked})
  else()
    # The same program registered twice: the listed cases under the lock,
    # all the others free.
    kt7_discover_gtests(${name} "${T_LOCKED_CASES}" ${_locked})
    kt7_discover_gtests(${name} "-${T_LOCKED_CASES}" ${_props})
  endif()
endfunction()

# kt7_component(name [FOLDER dir] SOURCES file... [USES component...] [LIBS target...])
# One area of libKT7HOLDBAY, built as the object library kt7_<name> that the
# shared library is the sum of. FOLDER (by default the folder of the calling
# CMakeLists.txt) must exist; SOURCES are listed file by file, relative to it.
# The component's sources see only its own folder, the folders of the
# components named in USES and the include folders of the LIBS targets, so an
# include across an undeclared edge fails to compile. USES adds folders
# only, never a link: components may use each other both ways.
function(kt7_component name)
  cmake_parse_arguments(C "" "FOLDER" "SOURCES;USES;LIBS" ${ARGN})
  if(NOT C_FOLDER)
    set(C_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(C_FOLDER ${C_FOLDER} ABSOLUTE)
  if(NOT IS_DIRECTORY ${C_FOLDER})
    message(FATAL_ERROR "kt7_component(${name}): folder ${C_FOLDER} does not exist")
  endif()
  if(NOT C_SOURCES)
    message(FATAL_ERROR "kt7_component(${name}): no SOURCES")
  endif()
  set(_src)
  foreach(s IN LISTS C_SOURCES)
    if(NOT EXISTS ${C_FOLDER}/${s})
      message(FATAL_ERROR "kt7_component(${name}): ${C_FOLDER}/${s} does not exist")
    endif()
    list(APPEND _src ${C_FOLDER}/${s})
  endforeach()
  set(_t kt7_${name})
  add_library(${_t} OBJECT ${_src})
  # Compiled as part of libKT7HOLDBAY: its export macro exports.
  target_compile_definitions(${_t} PRIVATE KT7HOLDBAY_BUILD=1)
  target_include_directories(${_t} INTERFACE $<BUILD_INTERFACE:${C_FOLDER}>)
  target_include_directories(${_t} PRIVATE ${C_FOLDER})
  foreach(u IN LISTS C_USES)
    target_include_directories(${_t} PRIVATE $<TARGET_PROPERTY:kt7_${u},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  # The small text and framing tools (platform/text/) are there for every
  # component; the shared library links them once.
  target_link_libraries(${_t} PRIVATE kt7text ${C_LIBS})
  set_property(GLOBAL APPEND PROPERTY KT7_COMPONENTS ${name})
  set_property(GLOBAL APPEND PROPERTY KT7_COMPONENT_SOURCES ${_src})
  set_property(GLOBAL APPEND PROPERTY KT7_COMPONENT_DIRS ${C_FOLDER})
endfunction()

# kt7_component_objects(var component source...): the object files that the
# component compiled from the named sources, for a white-box test that calls
# internal functions of the library: the test links the very objects the
# library is made of, beside the library, never a second compilation of its
# sources. (An archive of all the objects would not do: the linker would
# take any member that defines an inline function the program needs.)
function(kt7_component_objects var comp)
  set(_o ${${var}})
  foreach(s IN LISTS ARGN)
    string(REPLACE "." "[.]" _re "/${s}.o")
    list(APPEND _o "$<FILTER:$<TARGET_OBJECTS:kt7_${comp}>,INCLUDE,${_re}>")
  endforeach()
  set(${var} ${_o} PARENT_SCOPE)
endfunction()
