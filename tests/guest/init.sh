#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The guest's first process (the initramfs's /init, written by rt_guest.py):
# loads the 9p modules, mounts the host's / read-only as the new root with
# writable tmpfs where the system writes, the source tree read-only and the
# build tree (writable) at their own paths (for the bench, the folder that
# holds the build tree), runs suite.sh chrooted there, records its status in
# the results folder, and powers the guest off.
/bin/busybox --install -s /bin
export PATH=/bin
# shellcheck source=/dev/null
. /guest.conf
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
echo "rt-guest: init on $(uname -r) ($(uname -v))"
if [ -n "$PROBE" ]; then
    poweroff -f
fi
while read -r module; do
    insmod "/modules/$module" || echo "rt-guest: insmod $module failed"
done </modules/order
options=trans=virtio,version=9p2000.L,msize=262144
mount -t 9p -o "$options,ro,cache=loose" hostroot /newroot || {
    echo "rt-guest: the host's / cannot be mounted"
    poweroff -f
}
mount -t proc proc /newroot/proc
mount -t sysfs sys /newroot/sys
mount -t devtmpfs dev /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /newroot/dev/pts
ln -sf pts/ptmx /newroot/dev/ptmx
mount -t tmpfs tmpfs /newroot/dev/shm
ln -sf /proc/self/fd /newroot/dev/fd
# The source tree, which the tests read, is set aside before the tmpfs
# places and put back after them, so that a tree under one of them (a clone
# in /tmp) stays seen.
mkdir -p /source
mount --bind "/newroot$SOURCE_DIR" /source
for place in /tmp /run /var/tmp /root; do
    mount -t tmpfs tmpfs "/newroot$place"
done
mkdir -p "/newroot$SOURCE_DIR"
mount --move /source "/newroot$SOURCE_DIR"
# After the tmpfs places and the source, so that the build tree stays seen.
mkdir -p "/newroot$SHARED_DIR"
mount -t 9p -o "$options" buildtree "/newroot$SHARED_DIR"
mkdir -p /newroot/run/guest/bin
cp /bin/busybox /newroot/run/guest/busybox
cp /suite.sh /guest.conf /newroot/run/guest/
chroot /newroot /run/guest/busybox sh /run/guest/suite.sh
echo "$?" >"/newroot$RESULTS/status"
sync
echo "rt-guest: powering off"
poweroff -f
