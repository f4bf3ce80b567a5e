# The window's programs on Windows: quorvel-update.exe on the HID bus, and
# quorvel-update-demo.exe on a simulated unit with its steering window. Both
# are GUI programs (no console), statically linked like every program here.
add_library(qv_win32_app STATIC
    ${CMAKE_CURRENT_LIST_DIR}/../update_firmware_app.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../update_firmware_app.h)
target_include_directories(qv_win32_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_win32_app PUBLIC qv_win32_window qv_windows_hid qv_windows_hotplug)

add_executable(quorvel-update WIN32 ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
qv_add_window_resources(quorvel-update ${CMAKE_CURRENT_LIST_DIR}/quorvel-update.rc)
target_include_directories(quorvel-update PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(quorvel-update PRIVATE qv_win32_app)
install(TARGETS quorvel-update RUNTIME DESTINATION .)

add_executable(quorvel-update-demo WIN32
    ${CMAKE_CURRENT_LIST_DIR}/demo_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sim_control_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sim_control_window.h)
qv_add_window_resources(quorvel-update-demo ${CMAKE_CURRENT_LIST_DIR}/quorvel-update-demo.rc)
target_include_directories(quorvel-update-demo PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(quorvel-update-demo PRIVATE qv_win32_app qv_demo_steering qv_sim)
install(TARGETS quorvel-update-demo RUNTIME DESTINATION .)
