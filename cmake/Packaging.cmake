# Packages, made by CPack from what the install rules install (./run package):
#   a Linux build: the Debian package vorlanix_<version>_<arch>.deb with vorlanix-host, the module, the
#     manual page and the README;
#   a Windows build: the archive vorlanix-<version>-windows.zip with the DLL under 32-bit/ or 64-bit/ and the
#     README. scripts/package.sh puts the DLLs of both Windows builds into one archive, when both exist.
set(CPACK_PACKAGE_NAME vorlanix)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Vorlanix maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multichannel gain effect module, with a command-line host")
# The long description, in lines that fit the package managers' displays; a blank line between paragraphs.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Vorlanix is a plug-in module for hosts that run signal-processing effects\n"
    "on blocks of samples. It offers one effect, a multichannel gain: up to 64\n"
    "channels, each with its own gain as a linear factor or in decibels,\n"
    "coupling of all channels to one gain, bypass and mute, fan-out of every\n"
    "channel to repeated outputs, and six sample encodings on its pins.\n"
    "\n"
    "This package holds the module and vorlanix-host, a command-line host that\n"
    "loads the module as a host does: it renders audio files through the effect\n"
    "(any format libsndfile reads), prints a level report, shows what the module\n"
    "registers and can trace every message the effect sends to its host.")
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "vorlanix-${PROJECT_VERSION}-windows")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    # The DLL is packed as built, byte for byte the file its tests loaded.
    set(CPACK_STRIP_FILES OFF)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(vorlanix_windows_folder 32-bit)
    else()
        set(vorlanix_windows_folder 64-bit)
    endif()
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${PROJECT_BINARY_DIR};${PROJECT_NAME};module;/${vorlanix_windows_folder}"
        "${PROJECT_BINARY_DIR};${PROJECT_NAME};doc;/")
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_NAME vorlanix)
    set(CPACK_DEBIAN_PACKAGE_SECTION sound)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(VORLANIX_PACKAGE_MAINTAINER "Vorlanix maintainers <maintainers@vorlanix.invalid>" CACHE STRING
        "The Maintainer field of the Debian package")
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORLANIX_PACKAGE_MAINTAINER}")
    # The dependencies are worked out by dpkg-shlibdeps from the binaries (libsndfile, TagLib, the C and C++
    # runtimes) when cpack runs; cmake/DebianDependencies.cmake says why CPack's own way is not used.
    set(vorlanix_package_binaries "$<TARGET_FILE:vorlanix>")
    if(TARGET vorlanix-host)
        list(APPEND vorlanix_package_binaries "$<TARGET_FILE:vorlanix-host>")
    endif()
    file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake" CONTENT
         "set(VORLANIX_PACKAGE_BINARIES \"${vorlanix_package_binaries}\")
set(VORLANIX_PACKAGE_WORK_DIR \"${PROJECT_BINARY_DIR}/packaging\")
include(\"${PROJECT_SOURCE_DIR}/cmake/DebianDependencies.cmake\")
")
    set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

    # The changelog that goes with the README.
    configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${PROJECT_BINARY_DIR}/packaging/changelog" @ONLY)
    vorlanix_compressed(vorlanix-changelog "${PROJECT_BINARY_DIR}/packaging/changelog"
                        "${PROJECT_BINARY_DIR}/packaging/compressed/changelog.gz")
    install(FILES "${PROJECT_BINARY_DIR}/packaging/compressed/changelog.gz"
            DESTINATION "${VORLANIX_INSTALL_DOCDIR}" COMPONENT doc)
endif()

include(CPack)
