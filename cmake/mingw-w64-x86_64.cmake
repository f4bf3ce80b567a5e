# Cross-builds for 64-bit Windows with Debian's mingw-w64 compiler, the posix
# threads variant (std::jthread and std::stop_token need it):
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qv_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qv_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qv_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_qv_triple}-windres)

# Headers, libraries and packages come from the Windows sysroot only: nothing
# of the host's /usr/include or /usr/lib may leak into a Windows program.
set(CMAKE_FIND_ROOT_PATH /usr/${_qv_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread linked in, so a program runs on a
# Windows machine where nothing was installed beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
