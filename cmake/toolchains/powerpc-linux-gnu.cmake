# 32-bit big-endian PowerPC Linux, with Debian's cross compiler
# (g++-powerpc-linux-gnu and the matching -cross C library packages).
# Programs built with it run here under QEMU's user-mode emulator, so CTest
# and test discovery work as in a native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(ZQ_CROSS_TRIPLE powerpc-linux-gnu)
set(ZQ_CROSS_SYSROOT /usr/${ZQ_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${ZQ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZQ_CROSS_TRIPLE}-g++)

# Libraries and headers from the cross C library only; programs (the
# emulator, code generators) from this machine.
set(CMAKE_FIND_ROOT_PATH ${ZQ_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L points the emulator's loader at the cross C library.
find_program(ZQ_QEMU_PPC NAMES qemu-ppc qemu-ppc-static)
if(NOT ZQ_QEMU_PPC)
  message(FATAL_ERROR "qemu-ppc not found: install the Debian package qemu-user "
                      "(or qemu-user-static) to run the cross-built programs")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZQ_QEMU_PPC} -L ${ZQ_CROSS_SYSROOT})
