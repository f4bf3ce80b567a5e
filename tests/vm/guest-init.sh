#!/bin/bash
# The virtual machine's first process (run-vm.sh boots it): loads the USB
# modules from the kernel package, starts udevd with the package's rule,
# runs the test program, leaves its status on the share and powers off.
# The host's root is the guest's, read-only: /tmp, /run, /var/tmp and /root
# are the guest's own tmpfs.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
export XDG_RUNTIME_DIR=/run/user/0
out=$QV_VM_SHARE/output
: >"$out"
say() { echo "$*" | tee -a "$out" >/dev/console; }
finish() {
    echo "$1" >"$QV_VM_SHARE/status"
    sync
    echo o >/proc/sysrq-trigger
    sleep 30 2>/dev/null
}
trap 'say "guest: the script failed"; finish 1' ERR
set -eE

say "guest: up after $(cut -d' ' -f1 /proc/uptime) s"
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
mkdir -p /dev/shm "$XDG_RUNTIME_DIR" && mount -t tmpfs tmpfs /dev/shm && chmod 700 "$XDG_RUNTIME_DIR"
# Two ports, each a host controller with its device-side controller.
modprobe -d "$QV_VM_MODULES" dummy_hcd num=2
# hid_generic binds the unit's interface; udevd would load it from the
# host's modules, which are not this kernel's.
for module in libcomposite usb_f_hid usbhid hid_generic; do modprobe -d "$QV_VM_MODULES" "$module"; done
mount -t configfs configfs /sys/kernel/config

# udevd with the host's rules and the package's own, which /run holds here.
mkdir -p /run/udev/rules.d
cp "$QV_SOURCE_DIR/packaging/70-quorvel-update.rules" /run/udev/rules.d/
say "guest: modules loaded after $(cut -d' ' -f1 /proc/uptime) s"
/lib/systemd/systemd-udevd --daemon
udevadm settle --timeout=120
say "guest: udevd running after $(cut -d' ' -f1 /proc/uptime) s"

# The window on a real X server; offscreen where none comes up in time.
Xvfb :99 -screen 0 1024x768x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
for _ in $(seq 1 200); do
    [ -e /tmp/.X11-unix/X99 ] && break
    sleep 0.1
done
if [ -e /tmp/.X11-unix/X99 ]; then
    export DISPLAY=:99 QT_QPA_PLATFORM=xcb
    say "guest: Xvfb up after $(cut -d' ' -f1 /proc/uptime) s"
else
    export QT_QPA_PLATFORM=offscreen
    say "guest: Xvfb did not start within 20 s; the window runs offscreen ($(head -c 300 /tmp/xvfb.log))"
fi

cd /tmp
set +e
if [ -n "${QV_VM_GUEST_SCRIPT:-}" ]; then
    bash "$QV_VM_GUEST_SCRIPT" "$@" 2>&1 | tee -a "$out" >/dev/console
else
    "$QV_BUILD_DIR/tests/vm/vm_tests" "$@" 2>&1 | tee -a "$out" >/dev/console
fi
status=${PIPESTATUS[0]}
say "guest: tests ended with status $status after $(cut -d' ' -f1 /proc/uptime) s"
finish "$status"
