# The device monitor: plain C++ on the device link, no Qt.
add_library(qv_monitor STATIC
    ${CMAKE_CURRENT_LIST_DIR}/device_monitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/monitor_clock.cpp
)
target_link_libraries(qv_monitor PUBLIC qv_device)
