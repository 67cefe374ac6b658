# Run by cpack (CPACK_PROJECT_CONFIG_FILE) before it makes the Debian package: the package's dependencies,
# worked out by dpkg-shlibdeps from the libraries that the binaries VORLANIX_PACKAGE_BINARIES need.
#
# CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS would do the same, but it also takes every shared object below
# /usr/lib for a library on the loader's path and adds ldconfig calls to the package for it; the module is a
# plug-in in a directory of its own, which ldconfig never reads.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
find_program(VORLANIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT VORLANIX_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found: install Debian's dpkg-dev")
endif()
# dpkg-shlibdeps reads the package's name from debian/control in its working directory.
set(vorlanix_shlibdeps_dir "${VORLANIX_PACKAGE_WORK_DIR}/shlibdeps")
file(MAKE_DIRECTORY "${vorlanix_shlibdeps_dir}/debian")
file(WRITE "${vorlanix_shlibdeps_dir}/debian/control"
     "Source: ${CPACK_DEBIAN_PACKAGE_NAME}\n\nPackage: ${CPACK_DEBIAN_PACKAGE_NAME}\nArchitecture: any\n")
execute_process(COMMAND "${VORLANIX_DPKG_SHLIBDEPS}" -O ${VORLANIX_PACKAGE_BINARIES}
                WORKING_DIRECTORY "${vorlanix_shlibdeps_dir}"
                RESULT_VARIABLE vorlanix_status OUTPUT_VARIABLE vorlanix_out ERROR_VARIABLE vorlanix_err)
if(NOT vorlanix_status EQUAL 0 OR NOT vorlanix_out MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed (${vorlanix_status}):\n${vorlanix_out}${vorlanix_err}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
