# What a Windows build needs besides the compiler (cmake/mingw-w64-x86_64.cmake):
# the header-only libraries of the command line, and wine to run the tests.
# Such a build has the report protocol, the device link on its Windows HID
# backend, the update procedure, the simulated unit and the command line.

# CLI11 and nlohmann-json are header-only; the host's copies serve as they
# are. Their folders are reached through links of their own, so the host's
# /usr/include (its C library, its system headers) never comes onto the Windows
# compiler's path.
set(_qv_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(_qv_dir CLI nlohmann)
    if(NOT EXISTS /usr/include/${_qv_dir})
        message(FATAL_ERROR "/usr/include/${_qv_dir} not found: scripts/install-deps.sh installs it")
    endif()
    file(MAKE_DIRECTORY ${_qv_host_headers})
    file(CREATE_LINK /usr/include/${_qv_dir} ${_qv_host_headers}/${_qv_dir} SYMBOLIC)
endforeach()
foreach(_qv_target CLI11::CLI11 nlohmann_json::nlohmann_json)
    add_library(${_qv_target} INTERFACE IMPORTED GLOBAL)
    # Imported, so the headers count as system headers: their warnings are
    # not ours to fix.
    set_target_properties(${_qv_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_qv_host_headers})
endforeach()

# The tests run under wine: its own prefix in the build folder (made on the
# first start, about ten seconds), no display, no debug channels, and no
# offer to fetch Mono or Gecko, which no test needs.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(QV_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
    find_program(QV_WINESERVER wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
    if(QV_WINE64 AND QV_WINESERVER)
        set(QV_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
        set(CMAKE_CROSSCOMPILING_EMULATOR
            env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX=${QV_WINE_PREFIX} WINEDEBUG=-all
                "WINEDLLOVERRIDES=mscoree,mshtml=" ${QV_WINE64})
    else()
        message(STATUS "wine64 not found: the Windows tests are built but cannot run here")
    endif()
endif()
