# The window: the main dialog's Qt face and the About box. Qt Widgets;
# everything below it builds without.
if(NOT QV_BUILD_UI OR WIN32)
    return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(qv_window STATIC
    ${CMAKE_CURRENT_LIST_DIR}/about_dlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/about_dlg.h
    ${CMAKE_CURRENT_LIST_DIR}/app_icon.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialog_layout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialog_layout.h
    ${CMAKE_CURRENT_LIST_DIR}/dialog_units.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_firmware_dlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_firmware_dlg.h
    ${CMAKE_CURRENT_LIST_DIR}/resources.qrc
)
set_target_properties(qv_window PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(qv_window PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_window PUBLIC Qt6::Widgets qv_dialog_core)
