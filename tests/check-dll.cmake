# Checks the built Windows module as a host's loader sees it:
#   - the file is vorlanix.dll, a 32-bit (PE32) DLL for i386;
#   - its export table holds exactly LoadEffect, UnLoadEffect and ZQRAVKDefProps, under those plain
#     names (no stdcall decoration, no leading underscore, no ordinal-only entries, no runtime symbols);
#   - it imports only system DLLs: the C++, GCC and thread runtimes are linked in;
#   - its version resource gives VERSION as file and product version, numerically and as text.
#
# cmake -DMODULE=path/vorlanix.dll -DOBJDUMP=i686-w64-mingw32-objdump -DVERSION=2.3.0.2 -P check-dll.cmake

cmake_minimum_required(VERSION 3.25)

foreach(required MODULE OBJDUMP VERSION)
    if(NOT ${required})
        message(FATAL_ERROR "check-dll: ${required} is not set")
    endif()
endforeach()
if(NOT EXISTS "${MODULE}")
    message(FATAL_ERROR "check-dll: no module file at '${MODULE}'")
endif()

set(failures "")

get_filename_component(fileName "${MODULE}" NAME)
if(NOT fileName STREQUAL "vorlanix.dll")
    string(APPEND failures "file name is '${fileName}', expected 'vorlanix.dll'\n")
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${MODULE}"
                OUTPUT_VARIABLE dump ERROR_VARIABLE dumpError RESULT_VARIABLE dumpResult)
if(NOT dumpResult EQUAL 0)
    message(FATAL_ERROR "check-dll: ${OBJDUMP} failed (${dumpResult}): ${dumpError}")
endif()

# Header: a 32-bit image that is a DLL.
if(NOT dump MATCHES "file format pei-i386")
    string(APPEND failures "not a PE32 image for i386\n")
endif()
if(NOT dump MATCHES "\nMagic[ \t]+010b")
    string(APPEND failures "optional header magic is not 010b (PE32)\n")
endif()
if(NOT dump MATCHES "\nCharacteristics[ \t]+0x[0-9a-fA-F]+\n([ \t]+[^\n]*\n)*[ \t]+DLL\n")
    string(APPEND failures "the DLL characteristic is not set\n")
endif()

# Exports: the name pointer table lists every exported name; the address table must have no more
# entries than names (an entry without a name would be an ordinal-only export).
set(exported "")
if(dump MATCHES "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[^\n]*\n)*)")
    string(REPLACE "\n" ";" nameLines "${CMAKE_MATCH_1}")
    foreach(line IN LISTS nameLines)
        if(line MATCHES "^[ \t]+\\[[ 0-9]+\\][ \t]+([^ \t]+)")
            list(APPEND exported "${CMAKE_MATCH_1}")
        endif()
    endforeach()
endif()
list(SORT exported)
set(expectedExports LoadEffect UnLoadEffect ZQRAVKDefProps)
if(NOT exported STREQUAL expectedExports)
    string(APPEND failures "exported names are '${exported}', expected exactly '${expectedExports}'\n")
endif()
if(NOT dump MATCHES "Export Address Table[ \t]+0*3\n")
    string(APPEND failures "the export address table does not have exactly 3 entries\n")
endif()

# Imports: system DLLs only.
string(REGEX MATCHALL "DLL Name: [^\n]+" importLines "${dump}")
set(imported "")
foreach(line IN LISTS importLines)
    string(REGEX REPLACE "^DLL Name: " "" library "${line}")
    string(STRIP "${library}" library)
    list(APPEND imported "${library}")
    string(TOLOWER "${library}" lowered)
    if(NOT lowered MATCHES "^(kernel32|msvcrt|ntdll|user32|advapi32)\\.dll$")
        string(APPEND failures "imports '${library}': only system DLLs are allowed\n")
    endif()
endforeach()
if(NOT "KERNEL32.dll" IN_LIST imported)
    string(APPEND failures "import list '${imported}' does not name KERNEL32.dll: is the import table there?\n")
endif()

# Version resource. VS_FIXEDFILEINFO starts with the signature FEEF04BD, then the structure version,
# then file version (most, least significant half) and product version, as little-endian 32-bit words.
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "check-dll: VERSION '${VERSION}' is not of the form a.b.c.d")
endif()
set(versionFields ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
function(little_endian_half value out)
    math(EXPR low "${value} & 255")
    math(EXPR high "(${value} >> 8) & 255")
    foreach(byte low high)
        math(EXPR ${byte} "${${byte}}" OUTPUT_FORMAT HEXADECIMAL)
        string(REGEX REPLACE "^0x" "" ${byte} "${${byte}}")
        string(LENGTH "${${byte}}" length)
        if(length EQUAL 1)
            set(${byte} "0${${byte}}")
        endif()
    endforeach()
    set(${out} "${low}${high}" PARENT_SCOPE)
endfunction()
list(GET versionFields 0 major)
list(GET versionFields 1 minor)
list(GET versionFields 2 patch)
list(GET versionFields 3 tweak)
little_endian_half(${major} majorHex)
little_endian_half(${minor} minorHex)
little_endian_half(${patch} patchHex)
little_endian_half(${tweak} tweakHex)
set(versionWords "${minorHex}${majorHex}${tweakHex}${patchHex}")  # MS word = major.minor, LS = patch.tweak

file(READ "${MODULE}" image HEX)
string(FIND "${image}" "bd04effe" signatureAt)
if(signatureAt EQUAL -1)
    string(APPEND failures "no version resource (VS_FIXEDFILEINFO signature not found)\n")
else()
    math(EXPR fileVersionAt "${signatureAt} + 16")
    string(SUBSTRING "${image}" ${fileVersionAt} 32 fixedVersions)
    if(NOT fixedVersions STREQUAL "${versionWords}${versionWords}")
        string(APPEND failures "fixed file/product version words are ${fixedVersions}, "
                               "expected ${versionWords}${versionWords} (${VERSION} twice)\n")
    endif()
endif()
# The same version as UTF-16 text, under FileVersion and ProductVersion.
set(versionText "")
string(LENGTH "${VERSION}" versionLength)
math(EXPR lastIndex "${versionLength} - 1")
foreach(index RANGE ${lastIndex})
    string(SUBSTRING "${VERSION}" ${index} 1 character)
    string(HEX "${character}" characterHex)
    string(APPEND versionText "${characterHex}00")
endforeach()
foreach(key FileVersion ProductVersion)
    set(keyText "")
    string(HEX "${key}" keyHex)
    string(REGEX REPLACE "(..)" "\\100" keyText "${keyHex}")
    if(NOT image MATCHES "${keyText}(0000)+${versionText}0000")
        string(APPEND failures "the version strings do not give ${key} ${VERSION}\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "check-dll: ${MODULE}\n${failures}")
endif()
message(STATUS "check-dll: ${fileName} exports ${exported}; imports ${imported}; version ${VERSION}")
