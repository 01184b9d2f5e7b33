# The toolchain file for self-contained 64-bit Windows programs. It sees only the libraries that
# `scripts/setup windows` has built into the folder QV_WINDOWS_PREFIX.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

if(NOT QV_WINDOWS_PREFIX)
  execute_process(
    COMMAND bash -c [[source lib/common.sh && source lib/windows.sh && echo "$WINDOWS_PREFIX"]]
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../scripts
    OUTPUT_VARIABLE QV_WINDOWS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT IS_DIRECTORY ${QV_WINDOWS_PREFIX})
  message(FATAL_ERROR "${QV_WINDOWS_PREFIX} does not exist; run `scripts/setup windows`")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${QV_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
foreach(kind IN ITEMS INCLUDE LIBRARY PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_${kind} ONLY)
endforeach()

set(ENV{PKG_CONFIG_LIBDIR} ${QV_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS ON)
