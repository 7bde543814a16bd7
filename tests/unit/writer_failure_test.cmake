# SPDX-License-Identifier: MIT
# The fact writer (WRITER, a command) on requests it must refuse, each with a
# stale output already in place: it must fail and leave no output, nor a
# temporary, behind. cmake -DWRITER=... -DSCRATCH=DIR -P this file.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(out ${SCRATCH}/output)
foreach(request IN ITEMS
        "model_table;${out};--no-such-option"
        "page;${SCRATCH}/no-such-template;${out}"
        "page;${CMAKE_CURRENT_LIST_FILE};${out};NOT_A_FIELD"
        "json;${out};one-too-many")
    file(WRITE ${out} "stale\n")
    execute_process(COMMAND ${WRITER} ${request} RESULT_VARIABLE status ERROR_VARIABLE why)
    file(GLOB left ${SCRATCH}/*)
    if(status EQUAL 0 OR left)
        message(FATAL_ERROR "write_facts ${request}: status ${status}, left ${left} (${why})")
    endif()
endforeach()
