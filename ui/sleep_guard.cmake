# The sleep guard needs only Qt's D-Bus module, not its widgets, so it builds
# and is tested without a window (and under every sanitizer). It exists for
# the window alone, so a build without the window leaves Qt out entirely.
if(NOT QV_BUILD_UI)
    return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Core DBus)

add_library(qv_sleep_guard STATIC
    ${CMAKE_CURRENT_LIST_DIR}/sleep_inhibitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sleep_inhibitor.h
)
target_include_directories(qv_sleep_guard PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_sleep_guard PUBLIC Qt6::Core Qt6::DBus)
