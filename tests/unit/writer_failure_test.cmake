# SPDX-License-Identifier: MIT
# The fact writer (WRITER, a command) on requests it must refuse, each with a
# stale output already in place: it must fail and leave no output, nor a
# temporary, behind; and a README it cannot rewrite stays as it was.
# cmake -DWRITER=... -DSCRATCH=DIR -P this file.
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

# A README without a block of facts is refused, and left as it was: a
# source is never removed.
set(readme ${SCRATCH}/README.md)
file(WRITE ${readme} "No block here.\n")
execute_process(COMMAND ${WRITER} readme ${readme} RESULT_VARIABLE status ERROR_VARIABLE why)
file(READ ${readme} kept)
if(status EQUAL 0 OR NOT kept STREQUAL "No block here.\n")
    message(FATAL_ERROR "write_facts readme: status ${status}, README now \"${kept}\" (${why})")
endif()
