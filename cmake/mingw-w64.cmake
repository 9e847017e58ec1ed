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

# Boost is used header-only, and Debian has no mingw build of it: the host's
# headers, through a folder in the build that holds only a link to them, so
# that the rest of /usr/include (glibc's headers) stays out of the cross
# build. Never Boost's own CMake files, which would add /usr/include whole.
# A build that names its Boost_INCLUDE_DIR keeps it.
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "Boost's headers alone, found by FindBoost")
if(NOT DEFINED Boost_INCLUDE_DIR AND EXISTS /usr/include/boost/version.hpp)
  set(OPC_BOOST_HEADERS ${CMAKE_BINARY_DIR}/opc-boost-include)
  if(NOT EXISTS ${OPC_BOOST_HEADERS}/boost)
    file(MAKE_DIRECTORY ${OPC_BOOST_HEADERS})
    file(CREATE_LINK /usr/include/boost ${OPC_BOOST_HEADERS}/boost SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR ${OPC_BOOST_HEADERS} CACHE PATH "Boost's headers, and nothing else of /usr/include")
endif()
