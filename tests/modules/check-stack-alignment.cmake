# abi.stack-alignment through the 32-bit runner: the module that needs a 16-byte aligned stack faults in its
# first call from a stack 4 bytes off, and the report's crash line names the fault and that call; the correct
# module passes.
function(run_check module)
    file(REMOVE "${REPORT}")
    execute_process(COMMAND "${RUNNER}" --module "${module}" --report "${REPORT}" --level 7 --check abi.stack-alignment
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    file(READ "${REPORT}" report)
    set(report "${report}" PARENT_SCOPE)
    set(status "${status}" PARENT_SCOPE)
endfunction()

run_check("${BROKEN}")
# The aligned store faults as a general-protection fault, which gives no address: not a null pointer.
if(NOT report MATCHES "\ncrash\tSIGSEGV from a general-protection fault \\(no address given: likely a misaligned vector access[^\n]*, in GetName with the stack 4 bytes off 16")
    message(FATAL_ERROR "the misaligned-stack module did not fault in GetName at 4 bytes off (status ${status}):\n${report}")
endif()

run_check("${CORRECT}")
if(NOT status EQUAL 0 OR report MATCHES "\n(crash|finding\t(fail|skip))" OR NOT report MATCHES "\ndone\tabi.stack-alignment")
    message(FATAL_ERROR "the correct module did not pass abi.stack-alignment (status ${status}):\n${report}")
endif()
