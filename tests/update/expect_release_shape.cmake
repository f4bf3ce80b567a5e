# Runs the release embedding step on one release and checks its verdict:
# EXPECT is "accepted", or a pattern the refusal message must match.
execute_process(
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${IMAGE} -DTABLE=${TABLE} -DOUT=${OUT} -P ${EMBED}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake wraps long messages; compare with all white space as single blanks.
string(REGEX REPLACE "[ \t\r\n]+" " " err_flat "${err}")
if(EXPECT STREQUAL "accepted")
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "release refused:\n${err}")
    endif()
elseif(rc EQUAL 0)
    message(FATAL_ERROR "a broken release was accepted")
elseif(NOT err_flat MATCHES "${EXPECT}")
    message(FATAL_ERROR "refused, but the message does not say \"${EXPECT}\":\n${err}")
endif()
