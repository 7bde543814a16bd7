#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs inside the guest, chrooted to the host's /: each test binary of the
# build tree from its own folder under a time limit, its gtest XML and log
# into the results folder, then bench/latency when asked. Its status is the
# first failing binary's, else 0. Busybox gives the tools (the host's may be
# of another architecture).
bb=/run/guest/busybox
$bb --install -s /run/guest/bin
# shellcheck source=/dev/null
. /run/guest/guest.conf
# On a foreign architecture the host's programs cannot run: the guest's own
# (its stdbuf, then busybox's applets, sh among them) come before them.
host_path=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
if [ -n "$TOOLS" ]; then
    export PATH="$TOOLS:/run/guest/bin:$host_path"
else
    export PATH="$host_path:/run/guest/bin"
fi
export HOME=/root LANG=C.UTF-8 TERM=dumb
[ -n "$SLACK" ] && export RTMODES_TEST_SLACK="$SLACK"
unset RTMODES_TEST_EMULATOR
{
    echo "kernel=$($bb uname -r)"
    echo "version=$($bb uname -v)"
    echo "machine=$($bb uname -m)"
    echo "realtime=$($bb cat /sys/kernel/realtime 2>/dev/null || echo 0)"
    echo "cpus=$($bb nproc)"
    echo "clocksource=$($bb cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"
} >"$RESULTS/kernel.txt"
$bb cat "$RESULTS/kernel.txt"
# The root is the host's over 9p, and so is the build tree: the first
# page-in of a program's code there is a request to the host, tens of
# milliseconds under emulation, which would show as a late first line. The
# tests judge the program, not the guest's disk: the build's executables and
# the libraries they load are read once, into the page cache, first.
triplet="$($bb uname -m)-linux-gnu"
$bb find "$BUILD_DIR" -maxdepth 3 -type f -perm -u+x -size -65536k >"$RESULTS/warmed.txt"
$bb find "/lib/$triplet" "/usr/lib/$triplet" /lib /lib64 -maxdepth 1 \
    \( -name 'ld-linux*' -o -name 'libc.so*' -o -name 'libm.so*' -o -name 'libgcc_s.so*' \
    -o -name 'libstdc++.so*' -o -name 'libgtest*.so*' -o -name 'libutil.so*' \) \
    >>"$RESULTS/warmed.txt" 2>/dev/null
while read -r file; do
    $bb cat "$file" >/dev/null
done <"$RESULTS/warmed.txt"
status=0
for suite in $SUITES; do
    name=$($bb basename "$suite")
    folder=$($bb dirname "$BUILD_DIR/$suite")
    start=$($bb date +%s)
    (
        cd "$folder" &&
            $bb timeout -s KILL "$SUITE_TIMEOUT" "./$name" \
                ${GTEST_FILTER:+--gtest_filter=$GTEST_FILTER} --gtest_repeat="$REPEAT" \
                --gtest_output="xml:$RESULTS/$name.xml"
    ) >"$RESULTS/$name.log" 2>&1
    result=$?
    end=$($bb date +%s)
    $bb grep -E '^\[  (PASSED|FAILED|SKIPPED) |^\[  FAILED  \]' "$RESULTS/$name.log" | $bb sort | $bb uniq -c
    echo "rt-guest: $name status $result in $((end - start)) s"
    if [ "$result" -ne 0 ] && [ "$status" -eq 0 ]; then
        status=$result
    fi
done
if [ -n "$BENCH" ]; then
    (cd "$SOURCE_DIR" && bench/latency --duration 10 --results "$RESULTS/results.md") \
        >"$RESULTS/bench.log" 2>&1
    result=$?
    $bb tail -n 30 "$RESULTS/bench.log"
    echo "rt-guest: bench/latency status $result"
    if [ "$result" -ne 0 ] && [ "$status" -eq 0 ]; then
        status=$result
    fi
fi
exit "$status"
