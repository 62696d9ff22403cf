# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX thread
# model: std::thread, std::jthread and std::mutex need it) and runs the
# resulting programs under Wine. scripts/windows uses it inside the Debian 13
# root of scripts/windows-root, whose GCC 14 also built the libraries and Qt.
# The libraries come from the cache that scripts/windows-deps fills:
# ${QUORL_WINDOWS_DEPS}/prefix, by default /var/cache/quorl/windows-deps/prefix.
# QUORL_WINDOWS_QT names a static Qt for Windows (scripts/windows-qt) for the
# launcher; QUORL_WINE the Wine that CTest runs the programs with, which the
# root lacks.
#
#   scripts/windows-deps
#   scripts/windows-root run cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_quorl_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_quorl_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quorl_host}-g++-posix)
set(CMAKE_ASM_COMPILER ${_quorl_host}-gcc-posix)
set(CMAKE_RC_COMPILER ${_quorl_host}-windres)

if(NOT QUORL_WINDOWS_DEPS)
  if(DEFINED ENV{QUORL_WINDOWS_DEPS})
    set(QUORL_WINDOWS_DEPS "$ENV{QUORL_WINDOWS_DEPS}")
  else()
    set(QUORL_WINDOWS_DEPS /var/cache/quorl/windows-deps)
  endif()
endif()
# try_compile projects read this file again and need the same answer.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORL_WINDOWS_DEPS QUORL_WINDOWS_QT)
set(QUORL_WINDOWS_PREFIX "${QUORL_WINDOWS_DEPS}/prefix")

set(CMAKE_FIND_ROOT_PATH /usr/${_quorl_host} "${QUORL_WINDOWS_PREFIX}")
# Debian's BLAKE3 C sources, copied there by scripts/windows-deps.
if(EXISTS "${QUORL_WINDOWS_PREFIX}/share/blake3/c/blake3.c")
  set(BLAKE3_C_DIR "${QUORL_WINDOWS_PREFIX}/share/blake3/c")
endif()
if(QUORL_WINDOWS_QT)
  list(APPEND CMAKE_FIND_ROOT_PATH "${QUORL_WINDOWS_QT}")
  # Qt's tools (moc, rcc, qmlcachegen...) are the root's own, of the same version.
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows libraries only, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "${QUORL_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe per program: the C++ runtime, libgcc and
# winpthreads linked in, so nothing has to be copied beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs the programs through Wine, and lists their tests only then
# (cmake/QuorlTestDiscovery.cmake): the build runs where Wine is not.
find_program(QUORL_WINE wine)
if(QUORL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORL_WINE}")
endif()
