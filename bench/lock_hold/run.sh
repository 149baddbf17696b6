#!/bin/bash
# The lock-hold soak: every fault on both plug-ins, each in a fresh rig, for one architecture.
#   bench/lock_hold/run.sh [x86_64|i386] [FAULT_SECONDS]
# Prints one "lock_hold ..." line per plug-in and fault (see lock_hold_bench.cpp).
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
arch=${1:-x86_64}
seconds=${2:-8}
bits=64; [ "$arch" = i386 ] && bits=32
bench=$root/build/$arch/bench/lock_hold/lock_hold_bench
[ -x "$bench" ] || { echo "run.sh: $bench not built" >&2; exit 1; }
for plugin in alsa pulse; do
    RIG_SERVER=pulseaudio "$root/tests/rig/with-rig.sh" $bits "$bench" $plugin frozen "$seconds" | grep '^lock_hold'
    RIG_SERVER=pipewire "$root/tests/rig/with-rig.sh" $bits "$bench" $plugin frozen "$seconds" | grep '^lock_hold' | sed 's/$/ server=pipewire/'
    RIG_SERVER=pipewire "$root/tests/rig/with-rig.sh" $bits "$bench" $plugin session "$seconds" | grep '^lock_hold'
done
for fault in eagain zero; do
    "$root/tests/rig/with-rig.sh" $bits "$bench" alsa $fault "$seconds" | grep '^lock_hold'
done
