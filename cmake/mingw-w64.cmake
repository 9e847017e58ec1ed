# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OPC_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${OPC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OPC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OPC_MINGW_TRIPLE}-windres)

# Libraries and headers only from the mingw tree and the prefixes given;
# programs (the code generators of a build) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${OPC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test programs run under wine where it is installed.
find_program(OPC_WINE wine)
if(OPC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OPC_WINE})
endif()
