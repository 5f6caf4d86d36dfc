# The board's processor: 32-bit ARM with hardware floating point, through Debian's
# cross compiler (g++-arm-linux-gnueabihf) and the armhf libraries of multiarch
# (libtommath-dev:armhf). tools/test.sh compiles the board build with it:
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DCONTROLLER_BOARD=ON ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# Libraries, headers and packages of the board only; programs are the host's. With
# multiarch the board's libraries sit in this machine's tree under their own triplet
# (/usr/lib/arm-linux-gnueabihf), beside the host's: the tree is searched, the other
# architectures' folders never. A library the board lacks is then not found, and the
# build compiles the path the board takes without it (liburing: answers by send()).
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
file(GLOB other_arches LIST_DIRECTORIES true /lib/*-linux-gnu* /usr/lib/*-linux-gnu* /usr/include/*-linux-gnu*)
list(FILTER other_arches EXCLUDE REGEX "/arm-linux-gnueabihf$")
set(CMAKE_IGNORE_PATH ${other_arches})
# pkg-config reads the board's .pc files (and the architecture-free ones), not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
