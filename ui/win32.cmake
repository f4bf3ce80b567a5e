# The window on Windows: the main dialog's Win32 face and the About box, on
# the dialog templates of ui/win32/update_firmware.rc (compiled into each
# program, since resources in a static library would be dropped).
if(NOT WIN32)
    return()
endif()
add_library(qv_win32_window STATIC
    ${CMAKE_CURRENT_LIST_DIR}/win32/about_dlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/update_firmware_dlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32/window_placement.cpp
)
# Windows 7 and later: the shutdown block reason needs Vista's API.
target_compile_definitions(qv_win32_window PUBLIC _WIN32_WINNT=0x0601 WINVER=0x0601)
target_include_directories(qv_win32_window PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_win32_window PUBLIC qv_dialog_core PRIVATE comctl32 user32 gdi32)

# Compiles a program's resource script, which includes the window's
# (ui/win32/update_firmware.rc), into `target`, once the templates it
# includes have been made of the description.
function(qv_add_window_resources target script)
    target_sources(${target} PRIVATE ${script})
    set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS ${QV_DIALOG_DESCRIPTION_RC})
    add_dependencies(${target} qv_dialog_description)
endfunction()
