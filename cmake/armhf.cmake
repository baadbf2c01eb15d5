# Cross build for the ARMv7 controller with Debian's own cross toolchain and
# the :armhf (multiarch) packages of every dependency; scripts/cross armhf
# installs them and uses this file. Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's multiarch layout: the armhf libraries and their CMake files live in
# /usr/lib/arm-linux-gnueabihf, next to (never instead of) the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see only the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# libc6:armhf puts the dynamic loader at /lib/ld-linux-armhf.so.3 and its
# libraries on the multiarch paths, so the emulator needs no prefix of its own.
# An absolute path: the end-to-end tests start the emulator themselves.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)

# GCC notes on every function taking an initializer_list that its ARM
# argument passing changed in GCC 7.1; nothing here links against code built
# by GCC 6 or older.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
