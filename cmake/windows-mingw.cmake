# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads
# variant, which std::thread needs). The libraries that Debian has no Windows
# build of come from scripts/win-deps.sh, which builds them once from Debian's
# source packages into a cache outside the build tree and prints its folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QK_MINGW_TRIPLE}-windres)

# try_compile projects read this file again: they get the folder passed on
# instead of asking the script once more.
if(NOT QK_WIN_DEPS)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/win-deps.sh
    OUTPUT_VARIABLE QK_WIN_DEPS
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE qk_win_deps_status)
  if(NOT qk_win_deps_status EQUAL 0 OR NOT IS_DIRECTORY "${QK_WIN_DEPS}")
    message(FATAL_ERROR "scripts/win-deps.sh could not build the Windows libraries (see above)")
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QK_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QK_MINGW_TRIPLE} ${QK_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS ON)

# Every program stands alone: the C++ runtime, libgcc and winpthreads are
# linked in, so nothing has to sit beside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
