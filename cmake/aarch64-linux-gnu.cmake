# Cross-building for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu:
# the programs and tests for arm64, run on this machine by qemu-user. The
# target's libraries (libstdc++, GoogleTest) are Debian's arm64 packages,
# installed beside the host's with dpkg --add-architecture arm64; headers
# that do not depend on the architecture (Boost.Math) are the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# GCC notes that it passes a std::pair of long doubles (Boost.Math's) as
# GCC 10.1 changed it to; only code of an older compiler could mind, and
# none is linked.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Tools come from the build machine; libraries and packages only from the
# target's multiarch directories, found under / by the architecture above.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The tests' executables run under the emulator, without -L: the arm64
# libc6 package puts its loader where the binaries look for it (qemu's
# -L /usr/aarch64-linux-gnu made threaded tests hang). The Python tests
# start the binaries themselves and need qemu registered with binfmt_misc
# (flags PF), which .ci/run does.
find_program(VUX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VUX_QEMU_AARCH64})
