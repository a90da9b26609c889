# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix-thread compilers, so that
# std::thread and std::mutex exist). The C and C++ runtimes and winpthread are linked statically:
# the module then needs nothing but Windows' own system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ONDRELIX_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${ONDRELIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ONDRELIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${ONDRELIX_MINGW_TRIPLE}-windres)
set(CMAKE_AR           ${ONDRELIX_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       ${ONDRELIX_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot only; programs (juceaide, python) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ONDRELIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(ONDRELIX_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT    "${ONDRELIX_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ONDRELIX_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ONDRELIX_MINGW_STATIC_RUNTIME}")
