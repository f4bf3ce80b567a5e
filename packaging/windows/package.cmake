# Makes the Windows packages from the built programs:
#   quorvel-update-VERSION-win64.zip  (portable: the three programs, README,
#                                      licence; nothing to install)
#   quorvel-update-VERSION-win64.msi  (the same under Program Files, with a
#                                      Start menu entry and an uninstall entry)
#
#   cmake -DSTRIP=... -DWIXL=... -DSOURCE=repo -DOUT=dir -DVERSION=v
#         -DPROGRAMS="a.exe;b.exe;c.exe" -P package.cmake
set(stage ${OUT}/windows-package)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
foreach(program ${PROGRAMS})
    get_filename_component(name ${program} NAME)
    # The debug information stays in the build folder's copies.
    execute_process(COMMAND ${STRIP} -o ${stage}/${name} ${program} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "could not strip ${program}")
    endif()
endforeach()
file(COPY_FILE ${SOURCE}/README.md ${stage}/README.md)
file(COPY_FILE ${SOURCE}/LICENSE ${stage}/LICENSE.txt)
file(COPY_FILE ${SOURCE}/ui/resources/quorvel-update.ico ${stage}/quorvel-update.ico)

set(base quorvel-update-${VERSION}-win64)
file(REMOVE ${OUT}/${base}.zip ${OUT}/${base}.msi)
execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/${base}.zip --format=zip
            quorvel-update.exe quorvel-update-demo.exe quorvel-update-cli.exe README.md LICENSE.txt
    WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "could not make ${base}.zip")
endif()
execute_process(
    COMMAND ${WIXL} --arch x64 -o ${OUT}/${base}.msi ${SOURCE}/packaging/windows/quorvel-update.wxs
    WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "wixl could not make ${base}.msi")
endif()
