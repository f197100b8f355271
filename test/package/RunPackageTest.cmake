# Installs the build into a scratch prefix, then builds and runs a tiny consumer against it, once
# through find_package(TavikImage) and once through pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
    endif()
    set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(flags "")
if(SANITIZE)
    set(flags "-fsanitize=address,undefined")
endif()

# OpenImageIO is a private dependency of the libraries: no installed header may reach it. Each of its
# headers is shadowed by one that stops the build, as on a system that keeps OpenImageIO elsewhere.
file(GLOB oiio_headers RELATIVE ${OIIO_INCLUDE_DIR}/OpenImageIO ${OIIO_INCLUDE_DIR}/OpenImageIO/*)
if(NOT oiio_headers)
    message(FATAL_ERROR "no OpenImageIO headers in '${OIIO_INCLUDE_DIR}' to hide")
endif()
foreach(header IN LISTS oiio_headers)
    file(WRITE ${WORK_DIR}/hidden/OpenImageIO/${header}
        "#error \"an installed header includes OpenImageIO/${header}\"\n")
endforeach()
set(hidden "-I${WORK_DIR}/hidden")

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${flags} ${hidden}" -DCMAKE_EXE_LINKER_FLAGS=${flags} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
if(NOT LAST_OUTPUT MATCHES "consumer: ImagePrimitive 104001")
    message(FATAL_ERROR "unexpected consumer output: ${LAST_OUTPUT}")
endif()

# The bridge to OpenImageIO is the one installed header that includes OpenImageIO's: a consumer of it
# finds OpenImageIO through the package, with OpenImageIO's headers where they are installed.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/bridge -B ${WORK_DIR}/bridge-build -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${flags}" -DCMAKE_EXE_LINKER_FLAGS=${flags} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/bridge-build)
run(${WORK_DIR}/bridge-build/bridge-consumer)
if(NOT LAST_OUTPUT STREQUAL "bridge: float 1 1 1\n")
    message(FATAL_ERROR "unexpected bridge consumer output: ${LAST_OUTPUT}")
endif()

# pkg-config
file(GLOB pcdir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pcdir}")
run(pkg-config --cflags --libs TavikImage)
string(STRIP "${LAST_OUTPUT}" pcflags)
# The plain package does not ask for OpenImageIO; the bridge's does.
if(pcflags MATCHES "OpenImageIO")
    message(FATAL_ERROR "pkg-config TavikImage names OpenImageIO: ${pcflags}")
endif()
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
run(c++ ${SOURCE_DIR}/consumer.cpp -o ${WORK_DIR}/consumer-pc ${flags} ${hidden} ${pcflags} -Wl,-rpath,${prefix}/lib)
run(pkg-config --cflags --libs TavikImageOpenImageIOAlgo)
string(STRIP "${LAST_OUTPUT}" pcflags)
if(NOT pcflags MATCHES "-lOpenImageIO")
    message(FATAL_ERROR "pkg-config TavikImageOpenImageIOAlgo does not bring OpenImageIO: ${pcflags}")
endif()
separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
run(c++ ${SOURCE_DIR}/bridge/bridge-consumer.cpp -o ${WORK_DIR}/bridge-consumer-pc ${flags} ${pcflags}
    -Wl,-rpath,${prefix}/lib)
run(${WORK_DIR}/bridge-consumer-pc)
if(NOT LAST_OUTPUT STREQUAL "bridge: float 1 1 1\n")
    message(FATAL_ERROR "unexpected bridge consumer output (pkg-config): ${LAST_OUTPUT}")
endif()

# A moved prefix still finds the colour configuration installed beside its library.
set(moved ${WORK_DIR}/moved-prefix)
file(RENAME ${prefix} ${moved})
set(ENV{OCIO} "")
# The tool's own leak checks belong to the test suites; here only its answer matters.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
run(${moved}/bin/tavik-image colorspaces)
if(NOT LAST_OUTPUT MATCHES "^configuration: bundled ${moved}/share/TavikImage/ocio/config.ocio\n")
    message(FATAL_ERROR "the moved prefix did not find its colour configuration:\n${LAST_OUTPUT}")
endif()
if(NOT LAST_OUTPUT MATCHES "\n  compositing_log: Cineon\n")
    message(FATAL_ERROR "unexpected colour configuration:\n${LAST_OUTPUT}")
endif()
