# cmake --install of the build BUILD_DIR into the fresh prefix PREFIX: exactly the tool, the module, the manual
# page, the README and the changelog are installed, nothing of the tests, benchmarks, fuzzers or the host
# library; and the installed tool, run with no option and no VORLANIX_MODULE, loads the installed module.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected "${BINDIR}/vorlanix-host" "${BINDIR}/vorlanix-validate-runner" "${MODULEDIR}/vorlanix.so" "${MANDIR}/man1/vorlanix-host.1.gz"
             "${DOCDIR}/README.md" "${DOCDIR}/changelog.gz")
list(SORT expected)
if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed:\n  ${installed}\nexpected:\n  ${expected}")
endif()

set(ENV{VORLANIX_MODULE} "")
foreach(arguments "--version" "info")
    separate_arguments(arguments)
    execute_process(COMMAND "${PREFIX}/${BINDIR}/vorlanix-host" ${arguments}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT err STREQUAL "")
        message(FATAL_ERROR "installed vorlanix-host ${arguments} (status ${status}):\n${out}${err}")
    endif()
    message(STATUS "vorlanix-host ${arguments}:\n${out}")
endforeach()
cmake_path(SET module NORMALIZE "${PREFIX}/${MODULEDIR}/vorlanix.so")
execute_process(COMMAND "${PREFIX}/${BINDIR}/vorlanix-host" --version OUTPUT_VARIABLE out)
if(NOT out STREQUAL "vorlanix-host ${VERSION}\nmodule ${VERSION} (${module})\n")
    message(FATAL_ERROR "installed vorlanix-host --version:\n${out}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
