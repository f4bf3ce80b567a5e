# Runs quorvel-update-cli.exe once under wine and checks its exit code and
# what it printed on stdout and stderr together.
#   -DEMULATOR=<wine, as a |-separated list> -DPROGRAM=<the .exe>
#   -DARGS=<its arguments, |-separated> -DCODE=<exit code> -DOUTPUT=<regex>
# Wine hands the environment on to the program: a test image allowed in the
# shell that started the tests must not reach a unit on the HID bus.
unset(ENV{QUORVEL_ALLOW_TEST_RELEASE})
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${emulator} ${PROGRAM} ${args}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
set(printed "${out}${err}")
if(NOT code STREQUAL CODE)
    message(FATAL_ERROR "exit code ${code}, expected ${CODE}; it printed:\n${printed}")
endif()
if(NOT printed MATCHES "${OUTPUT}")
    message(FATAL_ERROR "expected output matching\n  ${OUTPUT}\nit printed:\n${printed}")
endif()
