# abi.stack-alignment through the 32-bit runner: the module that needs a 16-byte aligned stack faults in its
# first call from a stack 4 bytes off, and the report's crash line names the fault and that call; the module
# that clobbers a register and the one that calls the host off the alignment fail with the call named; the
# correct module passes.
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

# StepValue that zeroes ESI: the check names it, and the runner, whose own ESI the shifted call keeps, goes on.
run_check("${CLOBBERING}")
if(NOT report MATCHES "\nfinding\tfail\tStepValue\\(property [0-9]+, 1, 2\\), called with the stack 4 bytes off 16, did not keep EBX, ESI and EDI\n"
   OR NOT report MATCHES "\ndone\tabi.stack-alignment")
    message(FATAL_ERROR "the module whose StepValue clobbers ESI did not fail on it (status ${status}):\n${report}")
endif()

# A module that keeps its stack 4-byte aligned calls the host off 16 bytes at one shift at least.
run_check("${MISALIGNED_CALLBACK}")
if(NOT report MATCHES "\nfinding\tfail\t[^\n]* bytes off 16 sent [A-Za-z]+ \\([0-9]+\\) with the stack (4|8|12) bytes off 16 at its call"
   OR NOT report MATCHES "\ndone\tabi.stack-alignment")
    message(FATAL_ERROR "the module that calls the host off the alignment did not fail on it (status ${status}):\n${report}")
endif()

run_check("${CORRECT}")
if(NOT status EQUAL 0 OR report MATCHES "\n(crash|finding\t(fail|skip))" OR NOT report MATCHES "\ndone\tabi.stack-alignment")
    message(FATAL_ERROR "the correct module did not pass abi.stack-alignment (status ${status}):\n${report}")
endif()
