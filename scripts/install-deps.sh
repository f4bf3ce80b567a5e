#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the test suite need.
# Idempotent: only what is missing is installed. Runs apt-get as root, or
# through sudo otherwise.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev
    libhidapi-dev
    libudev-dev
    libsystemd-dev
    libcli11-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libfuse3-dev fuse3
    dbus desktop-file-utils appstream
    fonts-dejavu-core fonts-dejavu-extra
    xvfb xauth libxtst-dev  # the window under Xvfb, and real key events for it
    libatspi2.0-dev at-spi2-core  # the accessibility test's AT-SPI client and bus
    dpkg-dev file
    scdoc lintian  # the manual pages, and the package's check
    g++-mingw-w64-x86-64-posix wine64 googletest  # the Windows build and its run under wine
    fonts-wine  # wine's own fonts: the glyphs of the caption's buttons (Marlett) among them
    msitools wixl zip  # the Windows installer (wixl builds it, msiinfo reads it), the zip
    qemu-system-x86 busybox-static kmod cpio udev  # the virtual machine's run: the kernel's USB stack
    clang-14 libclang-rt-14-dev  # the fuzz targets: libFuzzer and the sanitizers' runtimes
    stress-ng  # scripts/test-loaded.sh: every core kept busy beside the tests
    tmux  # the station's board in a real terminal, resized
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
else
    as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
