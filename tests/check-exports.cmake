# Checks the built module file as a host's loader sees it (ELF only):
#   - the file is named vorlanix.so, with no "lib" prefix;
#   - its dynamic symbol table defines exactly LoadEffect, UnLoadEffect and ZQRAVKDefProps;
#   - it needs no shared library but libc, libm and the dynamic loader (plus the sanitizer runtimes when
#     the build is instrumented, ALLOW_SANITIZER_RUNTIMES=ON).
#
# cmake -DMODULE=path/vorlanix.so -DNM=nm -DREADELF=readelf [-DALLOW_SANITIZER_RUNTIMES=ON] -P check-exports.cmake

cmake_minimum_required(VERSION 3.25)

foreach(required MODULE NM READELF)
    if(NOT ${required})
        message(FATAL_ERROR "check-exports: ${required} is not set")
    endif()
endforeach()
if(NOT EXISTS "${MODULE}")
    message(FATAL_ERROR "check-exports: no module file at '${MODULE}'")
endif()

set(failures "")

get_filename_component(fileName "${MODULE}" NAME)
if(NOT fileName STREQUAL "vorlanix.so")
    string(APPEND failures "file name is '${fileName}', expected 'vorlanix.so' (no lib prefix)\n")
endif()

# Defined dynamic symbols: the last field of every line of nm -D --defined-only.
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
                OUTPUT_VARIABLE nmOutput ERROR_VARIABLE nmError RESULT_VARIABLE nmResult)
if(NOT nmResult EQUAL 0)
    message(FATAL_ERROR "check-exports: ${NM} failed (${nmResult}): ${nmError}")
endif()
string(REPLACE "\n" ";" nmLines "${nmOutput}")
set(exported "")
foreach(line IN LISTS nmLines)
    string(STRIP "${line}" line)
    if(line STREQUAL "")
        continue()
    endif()
    string(REGEX REPLACE "^.*[ \t]" "" symbol "${line}")
    list(APPEND exported "${symbol}")
endforeach()
list(SORT exported)
set(expectedExports LoadEffect UnLoadEffect ZQRAVKDefProps)
if(NOT exported STREQUAL expectedExports)
    string(APPEND failures "defined dynamic symbols are '${exported}', expected exactly '${expectedExports}'\n")
endif()

# NEEDED entries of the dynamic section.
execute_process(COMMAND "${READELF}" -d "${MODULE}"
                OUTPUT_VARIABLE readelfOutput ERROR_VARIABLE readelfError RESULT_VARIABLE readelfResult)
if(NOT readelfResult EQUAL 0)
    message(FATAL_ERROR "check-exports: ${READELF} failed (${readelfResult}): ${readelfError}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" neededLines "${readelfOutput}")
set(allowed "^(libc\\.so\\.[0-9]+|libm\\.so\\.[0-9]+|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
set(allowedSanitizer "^(libasan|libubsan|liblsan|libtsan)\\.so\\.[0-9]+$")
set(needed "")
foreach(line IN LISTS neededLines)
    string(REGEX REPLACE "^.*\\[([^]]*)\\]$" "\\1" library "${line}")
    list(APPEND needed "${library}")
    if(library MATCHES "${allowed}")
        continue()
    endif()
    if(ALLOW_SANITIZER_RUNTIMES AND library MATCHES "${allowedSanitizer}")
        continue()
    endif()
    string(APPEND failures "needs '${library}': only libc, libm and the dynamic loader are allowed\n")
endforeach()
if(NOT "libc.so.6" IN_LIST needed)
    string(APPEND failures "NEEDED list '${needed}' does not name libc.so.6: is the dynamic section there?\n")
endif()

if(failures)
    message(FATAL_ERROR "check-exports: ${MODULE}\n${failures}")
endif()
message(STATUS "check-exports: ${fileName} exports ${exported}; needs ${needed}")
