# Cross toolchain for the win64 target: MinGW-w64 with POSIX threads, so that
# std::thread and std::mutex work, linked statically so the program runs
# without MinGW's runtime libraries beside it (also under Wine).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
