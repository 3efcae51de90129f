# Installs the build into a scratch prefix, checks what was installed, then
# builds a small caller against it twice: with find_package in place, and
# with pkg-config after the prefix has been moved elsewhere.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
foreach(h KT7Marker.h ZEPILockBytes.h ZEPUnicodeString.h ZEPMutex.h KT7WinTypes.h ZEPHttpClient.h KT7WinInet.h)
  if(NOT EXISTS ${prefix}/include/KT7HOLDBAY/${h})
    message(FATAL_ERROR "header ${h} not installed")
  endif()
endforeach()
file(GLOB private ${prefix}/include/KT7HOLDBAY/*Impl.h
     ${prefix}/include/KT7HOLDBAY/*Internal.h ${prefix}/include/KT7HOLDBAY/*Private.h)
if(private)
  message(FATAL_ERROR "private headers installed: ${private}")
endif()

# The libraries find each other beside themselves, and carry no path of
# the machine that built them.
file(GLOB libdir LIST_DIRECTORIES true ${prefix}/lib*)
file(GLOB libs ${libdir}/lib*.so.*.*)
list(LENGTH libs nlibs)
if(nlibs LESS 6)
  message(FATAL_ERROR "libraries missing from ${libdir}: ${libs}")
endif()
foreach(lib IN LISTS libs)
  execute_process(COMMAND readelf -d ${lib} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dyn MATCHES "RUNPATH\\)[^\n]*\\[\\$ORIGIN\\]")
    message(FATAL_ERROR "${lib}: RUNPATH is not $ORIGIN:\n${dyn}")
  endif()
  foreach(path ${ROOT_DIR} ${BUILD_DIR})
    file(STRINGS ${lib} hits REGEX "${path}" LIMIT_COUNT 3)
    if(hits)
      message(FATAL_ERROR "${lib} names the build machine's folder ${path}: ${hits}")
    endif()
  endforeach()
endforeach()

# What the libraries export, installed headers declare.
execute_process(COMMAND python3 ${SOURCE_DIR}/check_exports.py ${prefix} ${ROOT_DIR} ${TEST_HOOKS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the libraries export what no installed header declares")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer
  -DCMAKE_PREFIX_PATH=${prefix} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed")
endif()

# run(program expected-output [env...]): runs the caller in a fresh folder.
function(run program expected)
  file(MAKE_DIRECTORY ${WORK_DIR}/files)
  execute_process(COMMAND ${ARGN} ${program} ${WORK_DIR}/files RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${program} failed: ${rc}\n${out}\n${err}")
  endif()
endfunction()
run(${WORK_DIR}/consumer/consumer "marker 1")
run(${WORK_DIR}/consumer/consumer "transacted file committed")
# Without the group module's entry the transaction is refused as such.
execute_process(COMMAND ${WORK_DIR}/consumer/consumer ${WORK_DIR}/files noentry RESULT_VARIABLE rc
  OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "0x8007045a")
  message(FATAL_ERROR "consumer without the path entry: ${rc} ${out}")
endif()

# pkg-config form, from a copy of the prefix moved elsewhere.
set(moved ${WORK_DIR}/elsewhere/kt7)
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere)
file(RENAME ${prefix} ${moved})
file(GLOB pcdir LIST_DIRECTORIES true ${moved}/lib*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
execute_process(COMMAND pkg-config --cflags --libs KT7HOLDBAY
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know KT7HOLDBAY")
endif()
if(NOT flags MATCHES "${moved}/")
  message(FATAL_ERROR "pkg-config does not follow the moved prefix: ${flags}")
endif()
execute_process(COMMAND pkg-config --print-requires-private KT7HOLDBAY OUTPUT_VARIABLE requires)
if(NOT requires MATCHES "zlib" OR NOT requires MATCHES "libcrypto")
  message(FATAL_ERROR "the .pc does not declare zlib and libcrypto: ${requires}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(GLOB movedlib LIST_DIRECTORIES true ${moved}/lib*)
execute_process(COMMAND c++ -std=c++20 ${SOURCE_DIR}/consumer/main.cpp ${SOURCE_DIR}/consumer/headers.cpp ${flags}
  -o ${WORK_DIR}/pc-consumer RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer build failed")
endif()
# Without an rpath the program finds the libraries only through the
# loader's path; once found, they find each other.
execute_process(COMMAND ${WORK_DIR}/pc-consumer RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "libKT7HOLDBAY.so.1: cannot open shared object file")
  message(FATAL_ERROR "a program without rpath found the moved libraries: ${rc} ${err}")
endif()
run(${WORK_DIR}/pc-consumer "transacted file committed" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${movedlib})
execute_process(COMMAND c++ -std=c++20 ${SOURCE_DIR}/consumer/main.cpp ${flags} -Wl,-rpath,${movedlib}
  -o ${WORK_DIR}/pc-consumer-rpath RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config consumer build with rpath failed")
endif()
run(${WORK_DIR}/pc-consumer-rpath "transacted file committed")
