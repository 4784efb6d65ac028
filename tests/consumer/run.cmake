# Stages a stripped install of the built tree into WORK_DIR/prefix, checks what it holds (the
# headers with the version header, the licence, the library of the kind built, named after its
# version, without debug information), then builds the consumer in this directory against it,
# through find_package and (when pkg-config is there) through pkg-config --cflags --libs, and
# runs each build.  An installed archive must also go whole into a shared object.  Run by CTest
# with cmake -P; expects BUILD_DIR, SOURCE_DIR, WORK_DIR, CXX, GENERATOR, BUILD_TYPE, VERSION
# and SHARED (true for a shared build), and READELF where the toolchain has one.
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
  run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}" ${program} ${data})
  if(NOT run_output STREQUAL "consumer: return_menu 6, Tarnwick ${VERSION}\n")
    message(FATAL_ERROR "${label} consumer printed: ${run_output}")
  endif()
  message(STATUS "${label}: built and ran")
endfunction()

# Whether an ELF file (or every member of an archive) still carries debug information.
function(check_stripped file)
  if(NOT READELF)
    return()
  endif()
  run(${READELF} -S -W ${file})
  if(run_output MATCHES "\\.debug_info")
    message(FATAL_ERROR "installed with debug information: ${file}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --strip)

# Every header of the library, where <bbsdata/bbsdata.h> and its includes look for them.
foreach(header dos/dos.h share/share.h bbsdata/bbsdata.h tarnwick_version.h)
  if(NOT EXISTS ${prefix}/include/tarnwick/${header})
    message(FATAL_ERROR "not installed: include/tarnwick/${header}")
  endif()
endforeach()
file(STRINGS ${prefix}/include/tarnwick/tarnwick_version.h version_line
     REGEX "TARNWICK_VERSION_STRING")
if(NOT version_line STREQUAL "#define TARNWICK_VERSION_STRING \"${VERSION}\"")
  message(FATAL_ERROR "the version header says: ${version_line}")
endif()
file(GLOB licence ${prefix}/share/doc/tarnwick/LICENSE)
if(NOT licence)
  message(FATAL_ERROR "not installed: share/doc/tarnwick/LICENSE")
endif()

# The library of the kind that was built, and no other.
file(GLOB pc_files ${prefix}/*/pkgconfig/tarnwick.pc ${prefix}/*/*/pkgconfig/tarnwick.pc)
if(NOT pc_files)
  message(FATAL_ERROR "no tarnwick.pc under ${prefix}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
get_filename_component(libdir "${pc_dir}" DIRECTORY)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
if(SHARED)
  set(expected_type SHARED_LIBRARY)
  if(EXISTS ${libdir}/libtarnwick.a)
    message(FATAL_ERROR "a shared build installed an archive too")
  endif()
  file(READ_SYMLINK ${libdir}/libtarnwick.so link)
  file(READ_SYMLINK ${libdir}/libtarnwick.so.${major} soname_link)
  if(NOT link STREQUAL "libtarnwick.so.${major}" OR
     NOT soname_link STREQUAL "libtarnwick.so.${VERSION}")
    message(FATAL_ERROR "libtarnwick.so -> ${link}, libtarnwick.so.${major} -> ${soname_link}")
  endif()
  if(READELF)
    run(${READELF} -d ${libdir}/libtarnwick.so.${VERSION})
    if(NOT run_output MATCHES "\\(SONAME\\)[^\n]*\\[libtarnwick\\.so\\.${major}\\]")
      message(FATAL_ERROR "no soname libtarnwick.so.${major}:\n${run_output}")
    endif()
  endif()
  check_stripped(${libdir}/libtarnwick.so.${VERSION})
else()
  set(expected_type STATIC_LIBRARY)
  if(NOT EXISTS ${libdir}/libtarnwick.a OR EXISTS ${libdir}/libtarnwick.so)
    message(FATAL_ERROR "a static build installs libtarnwick.a and no shared object")
  endif()
  check_stripped(${libdir}/libtarnwick.a)
endif()
check_stripped(${prefix}/bin/tarnwick)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/find_package -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${prefix}
    -DEXPECTED_LIBRARY_TYPE=${expected_type})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
run_consumer(${WORK_DIR}/find_package/consumer find_package)

if(NOT SHARED)
  run(${CXX} -std=c++20 -shared -fPIC -I${prefix}/include/tarnwick ${SOURCE_DIR}/plugin.cpp
      -Wl,--whole-archive ${libdir}/libtarnwick.a -Wl,--no-whole-archive
      -o ${WORK_DIR}/plugin.so)
  message(STATUS "the archive went whole into a shared object")
endif()

file(STRINGS ${pc_files} licence_line REGEX "^License:")
if(NOT licence_line STREQUAL "License: MIT")
  message(FATAL_ERROR "tarnwick.pc names no licence")
endif()
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config: not installed, not tried")
  return()
endif()
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags --libs tarnwick)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++20 ${SOURCE_DIR}/main.cpp ${flags} -o ${WORK_DIR}/pkg-config-consumer)
if(SHARED AND READELF)
  run(${READELF} -d ${WORK_DIR}/pkg-config-consumer)
  if(NOT run_output MATCHES "\\(NEEDED\\)[^\n]*\\[libtarnwick\\.so\\.${major}\\]")
    message(FATAL_ERROR "the pkg-config consumer does not use the shared object")
  endif()
endif()
run_consumer(${WORK_DIR}/pkg-config-consumer pkg-config)
