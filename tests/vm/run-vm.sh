#!/usr/bin/env bash
# Boots Debian's kernel under qemu with the host's root file system as the
# guest's (read-only, over 9p) and runs the virtual machine's tests in it:
# the programs of a build, against USB HID gadgets on the kernel's dummy
# host controller. The kernel package is fetched once into a cache and
# unpacked there; it is never installed on the host.
#
#   tests/vm/run-vm.sh BUILD_DIR WORK_DIR [test program arguments...]
#
# BUILD_DIR holds the built programs; WORK_DIR gets the initramfs, the
# share the guest writes its results to, and the console log. The cache is
# $QV_VM_CACHE, by default ~/.cache/quorvel-update/vm. KVM is used where
# /dev/kvm can be opened, TCG otherwise. QV_VM_GUEST_SCRIPT names a script
# that the guest runs (with the arguments) instead of the tests, to look
# into the guest by hand. Exits with the tests' status, and
# non-zero with a message saying why whenever the guest cannot be booted.
set -euo pipefail

die() {
    echo "run-vm: $*" >&2
    exit 1
}

[ $# -ge 2 ] || die "usage: $0 BUILD_DIR WORK_DIR [test arguments...]"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "$1" && pwd) || die "no build folder $1"
mkdir -p "$2"
work_dir=$(cd "$2" && pwd)
shift 2
cache=${QV_VM_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/quorvel-update/vm}

for tool in qemu-system-x86_64 busybox cpio depmod modprobe apt-get dpkg-deb flock; do
    command -v "$tool" >/dev/null || die "$tool is missing: scripts/install-deps.sh installs it"
done
[ -x "$build_dir/tests/vm/vm_tests" ] || die "$build_dir/tests/vm/vm_tests is not built"

# The kernel: the image package that Debian's linux-image-amd64 names now,
# or the one already in the cache where the package lists cannot say.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
}
mkdir -p "$cache"
# One run at a time fills the cache, and none while a guest uses it.
exec 9>"$cache/lock"
flock 9
package=$(kernel_package)
if [ -z "$package" ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    package=$(kernel_package)
fi
if [ -z "$package" ]; then
    package=$(cat "$cache/package" 2>/dev/null || true)
    [ -n "$package" ] || die "cannot tell which kernel package to fetch (apt-cache depends linux-image-amd64 names none)"
fi
if [ "$(cat "$cache/package" 2>/dev/null || true)" != "$package" ] || [ ! -d "$cache/root/boot" ]; then
    echo "run-vm: fetching $package into $cache"
    rm -rf "$cache/root" "$cache/package" "$cache"/*.deb
    (cd "$cache" && apt-get download -q -o APT::Sandbox::User=root "$package") ||
        die "cannot fetch $package from Debian's archive"
    dpkg-deb -x "$cache"/"$package"_*.deb "$cache/root" || die "cannot unpack $package"
    rm -f "$cache"/*.deb
    version=$(ls "$cache/root/lib/modules")
    # The package leaves the module index to its install script; the guest's
    # modprobe needs it.
    depmod -b "$cache/root" "$version" || die "depmod failed for $version"
    echo "$package" >"$cache/package"
fi
flock -s 9  # held by this run and its guest from here on
version=$(ls "$cache/root/lib/modules")
kernel=$cache/root/boot/vmlinuz-$version
[ -r "$kernel" ] || die "no kernel image in $cache/root/boot"

# The initramfs: busybox, the modules that reach the host's root over 9p,
# and an init that mounts it and hands over to the guest's script.
initramfs=$work_dir/initramfs
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,dev,proc,sys,newroot,modules}
cp /bin/busybox "$initramfs/bin/busybox"
: >"$initramfs/modules/order"
for module in virtio_pci 9pnet_virtio 9p; do
    modprobe -d "$cache/root" -S "$version" --show-depends "$module" |
        while read -r verb path _; do
            [ "$verb" = insmod ] || continue
            name=$(basename "$path")
            grep -qx "$name" "$initramfs/modules/order" && continue
            cp "$path" "$initramfs/modules/$name"
            echo "$name" >>"$initramfs/modules/order"
        done
done
cat >"$initramfs/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
fail() {
    echo "run-vm guest: $*"
    /bin/busybox poweroff -f
}
while read -r name; do
    /bin/busybox insmod "/modules/$name" || fail "cannot load $name"
done </modules/order
# cache=loose: nothing changes the host's root while the guest runs.
/bin/busybox mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /newroot ||
    fail "cannot mount the host's root over 9p"
for dir in proc sys dev; do /bin/busybox mount --move /$dir /newroot/$dir; done
# The folders the guest gets empty may hold the checkout or the build (a
# clone in /tmp, say): what keep.list names is put back over them.
/bin/busybox mkdir -p /keep
n=0
while read -r path; do
    n=$((n + 1))
    /bin/busybox mkdir -p /keep/$n
    /bin/busybox mount --bind "/newroot$path" /keep/$n || fail "cannot keep $path"
done </keep.list
for dir in tmp run var/tmp root; do /bin/busybox mount -t tmpfs tmpfs /newroot/$dir; done
n=0
while read -r path; do
    n=$((n + 1))
    /bin/busybox mkdir -p "/newroot$path"
    /bin/busybox mount --move /keep/$n "/newroot$path" || fail "cannot put $path back"
done </keep.list
/bin/busybox mkdir -p /newroot/run/qv-vm/share /newroot/run/qv-vm/kernel
/bin/busybox mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 share /newroot/run/qv-vm/share ||
    fail "cannot mount the results share"
/bin/busybox mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 modules /newroot/run/qv-vm/kernel ||
    fail "cannot mount the kernel's modules"
exec /bin/busybox switch_root /newroot /bin/bash /run/qv-vm/share/init
INIT
chmod +x "$initramfs/init"
for path in "$source_dir" "$build_dir"; do
    case $path in
        /tmp/* | /run/* | /var/tmp/* | /root/*) echo "$path" ;;
    esac
done | sort -u >"$initramfs/keep.list"
(cd "$initramfs" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work_dir/initramfs.img"
rm -rf "$initramfs"

# The share: what the guest runs, and where its results go.
share=$work_dir/share
rm -rf "$share"
mkdir -p "$share"
{
    echo "#!/bin/bash"
    printf 'export QV_SOURCE_DIR=%q QV_BUILD_DIR=%q QV_VM_SHARE=/run/qv-vm/share\n' "$source_dir" "$build_dir"
    printf 'export QV_VM_MODULES=/run/qv-vm/kernel\n'
    [ -n "${QV_VM_GUEST_SCRIPT:-}" ] && printf 'export QV_VM_GUEST_SCRIPT=%q\n' "$QV_VM_GUEST_SCRIPT"
    printf 'exec /bin/bash %q' "$source_dir/tests/vm/guest-init.sh"
    printf ' %q' "$@"
    echo
} >"$share/init"

accel=tcg
if [ -w /dev/kvm ] && (: <>/dev/kvm) 2>/dev/null; then
    accel=kvm
fi
cpus=$(nproc)
[ "$cpus" -gt 2 ] && cpus=2
log=$work_dir/console.log
echo "run-vm: booting $version ($accel, $cpus cpus); console in $log"
start=$(date +%s.%N)
: >"$log"
# The console, as it comes: the guest writes its tests' output there.
tail -n +1 -f "$log" &
follower=$!
qemu=
# Whatever ends this script ends the guest and the follower with it.
trap 'kill $qemu $follower 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
timeout "${QV_VM_TIMEOUT:-900}" qemu-system-x86_64 \
    -machine q35,accel="$accel" -cpu max -smp "$cpus" -m 2048 \
    -nodefaults -no-user-config -display none -no-reboot \
    -kernel "$kernel" -initrd "$work_dir/initramfs.img" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4 mitigations=off" \
    -chardev file,id=console,path="$log" -serial chardev:console \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$share",mount_tag=share,security_model=none \
    -virtfs local,path="$cache/root",mount_tag=modules,security_model=none,readonly=on &
qemu=$!
status=0
wait "$qemu" || status=$?
qemu=
end=$(date +%s.%N)
sleep 0.2
kill "$follower" 2>/dev/null || true
wait "$follower" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
    die "qemu failed (status $status; 124 is the run's time limit)"
fi
if [ ! -f "$share/status" ]; then
    die "the guest ended without a result: it did not boot, or its script died (its console is above)"
fi
awk -v s="$start" -v e="$end" 'BEGIN { printf "run-vm: guest ran for %.1f s\n", e - s }'
exit "$(cat "$share/status")"
