# The window's one description (ui/dialog_description.json), made into the
# resource script's dialog templates and string table for the Windows window
# and into constant data for C++ (ui/dialog_description.h), on every
# platform: the dialog core takes its texts from it.
set(QV_DIALOG_DESCRIPTION_DIR ${PROJECT_BINARY_DIR}/ui)
set(QV_DIALOG_DESCRIPTION_RC ${QV_DIALOG_DESCRIPTION_DIR}/dialog_description.rc CACHE INTERNAL
    "The dialog templates and strings of the resource script, made from the description")
set(_qv_description_header ${QV_DIALOG_DESCRIPTION_DIR}/dialog_description_data.h)
add_custom_command(
    OUTPUT ${_qv_description_header} ${QV_DIALOG_DESCRIPTION_RC}
    COMMAND ${CMAKE_COMMAND}
            -DDESCRIPTION=${CMAKE_CURRENT_LIST_DIR}/dialog_description.json
            -DHEADER=${_qv_description_header}
            -DRESOURCES=${QV_DIALOG_DESCRIPTION_RC}
            -P ${CMAKE_CURRENT_LIST_DIR}/make_dialog_description.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/dialog_description.json
            ${CMAKE_CURRENT_LIST_DIR}/make_dialog_description.cmake
    COMMENT "Making the dialog templates and texts of ui/dialog_description.json"
    VERBATIM)
# What compiles the resource script waits for it.
add_custom_target(qv_dialog_description DEPENDS ${_qv_description_header} ${QV_DIALOG_DESCRIPTION_RC})

# The dialog core: what both windows decide, plain C++ on the monitor and the
# update procedure, so it builds and tests without any window (and for
# Windows).
add_library(qv_dialog_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/dialog_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialog_core.h
    ${CMAKE_CURRENT_LIST_DIR}/dialog_description.h
    ${_qv_description_header}
    ${CMAKE_CURRENT_LIST_DIR}/posted_monitor_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posted_monitor_view.h
    ${CMAKE_CURRENT_LIST_DIR}/resource.h
)
add_dependencies(qv_dialog_core qv_dialog_description)
target_include_directories(qv_dialog_core PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_link_libraries(qv_dialog_core PUBLIC qv_update qv_monitor qv_device)
if(TARGET qv_sleep_guard)
    target_link_libraries(qv_dialog_core PRIVATE qv_sleep_guard)
    target_compile_definitions(qv_dialog_core PRIVATE QV_HAVE_SLEEP_GUARD)
endif()
