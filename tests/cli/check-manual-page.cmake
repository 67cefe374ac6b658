# Renders the manual page PAGE with GROFF, every warning on, for a terminal and for the typesetter, and fails
# on any message.
foreach(device utf8 ps)
    execute_process(COMMAND "${GROFF}" -ww -z -man -T${device} "${PAGE}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
        message(FATAL_ERROR "groff -ww -z -man -T${device} ${PAGE} (status ${status}):\n${out}${err}")
    endif()
endforeach()
