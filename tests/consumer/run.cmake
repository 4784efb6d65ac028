# Stages an install of the built tree into WORK_DIR/prefix, then builds the consumer in this
# directory against it, through find_package and (when pkg-config is there) through
# pkg-config --cflags --libs, and runs each build.  Run by CTest with cmake -P; expects
# BUILD_DIR, SOURCE_DIR, WORK_DIR, CXX, GENERATOR and BUILD_TYPE.
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The consumer changes a file of its own and reports what it found.
function(run_consumer program label)
  set(data ${WORK_DIR}/data-${label})
  file(REMOVE_RECURSE ${data})
  file(MAKE_DIRECTORY ${data})
  run(${program} ${data})
  if(NOT run_output STREQUAL "consumer: return_menu 6\n")
    message(FATAL_ERROR "${label} consumer printed: ${run_output}")
  endif()
  message(STATUS "${label}: built and ran")
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Every header of the library, where <bbsdata/bbsdata.h> and its includes look for them.
foreach(header dos/dos.h share/share.h bbsdata/bbsdata.h)
  if(NOT EXISTS ${prefix}/include/tarnwick/${header})
    message(FATAL_ERROR "not installed: include/tarnwick/${header}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/find_package -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
run_consumer(${WORK_DIR}/find_package/consumer find_package)

find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config: not installed, not tried")
  return()
endif()
file(GLOB pc_files ${prefix}/*/pkgconfig/tarnwick.pc ${prefix}/*/*/pkgconfig/tarnwick.pc)
if(NOT pc_files)
  message(FATAL_ERROR "no tarnwick.pc under ${prefix}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags --libs tarnwick)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++20 ${SOURCE_DIR}/main.cpp ${flags} -o ${WORK_DIR}/pkg-config-consumer)
run_consumer(${WORK_DIR}/pkg-config-consumer pkg-config)
