# The dialog core: what both windows decide, plain C++ on the monitor and the
# update procedure, so it builds and tests without any window (and for
# Windows).
add_library(qv_dialog_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/dialog_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialog_core.h
    ${CMAKE_CURRENT_LIST_DIR}/posted_monitor_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/posted_monitor_view.h
    ${CMAKE_CURRENT_LIST_DIR}/resource.h
)
target_include_directories(qv_dialog_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_dialog_core PUBLIC qv_update qv_monitor qv_device)
if(TARGET qv_sleep_guard)
    target_link_libraries(qv_dialog_core PRIVATE qv_sleep_guard)
    target_compile_definitions(qv_dialog_core PRIVATE QV_HAVE_SLEEP_GUARD)
endif()
