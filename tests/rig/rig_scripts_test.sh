#!/bin/bash
# The rig's own promises where a test's server goes away: with-rig.sh says how the server of a
# failing test ended, and the stop scripts never signal a pid that is no longer their server's.
# Usage: rig_scripts_test.sh 64|32
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
arch=${1:-64}
work=$(mktemp -d /tmp/krt.XXXXXX) || exit 1
bystander=""
trap '[ -n "$bystander" ] && kill "$bystander" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
check() {  # check WHAT CONDITION...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
has() { grep -q -- "$1" "$work/out"; }
lacks() { ! grep -q -- "$1" "$work/out"; }

"$here/with-rig.sh" "$arch" sh -c 'kill -KILL $RIG_PULSE_PID; sleep 0.3; exit 1' >"$work/out" 2>&1
check "a failing test whose server was killed: the signal is named" has "pulseaudio (pid [0-9]*) ended by signal 9 (KILL) during the test"
"$here/with-rig.sh" "$arch" sh -c 'kill -TERM $RIG_PULSE_PID; sleep 0.5; exit 1' >"$work/out" 2>&1
check "a server that was told to quit: its exit and its log line" has "Got signal SIGTERM"
"$here/with-rig.sh" "$arch" sh -c 'exit 1' >"$work/out" 2>&1
check "a failing test whose server still runs: nothing about the server" lacks "during the test"
"$here/with-rig.sh" "$arch" sh -c 'kill -KILL $RIG_PULSE_PID; sleep 0.3' >"$work/out" 2>&1
check "a passing test: nothing about its server" lacks "during the test"

# A pid file naming a process that is not the rig's program (the pid was handed on after the
# test killed the server): the stop scripts leave that process alone.
sleep 60 &
bystander=$!
mkdir -p "$work/pipewire" "$work/pulse"
for f in pipewire-pulse wireplumber pipewire; do echo "$bystander" >"$work/pipewire/$f.pid"; done
echo "$bystander" >"$work/pulse/pulse.pid"
"$here/pipewire/stop-pipewire.sh" "$work/pipewire"
"$here/pulse/stop-pulse.sh" "$work/pulse"
check "stop scripts leave a reused pid's process alone" kill -0 "$bystander"

# The pid handed on to another rig's server, the same program: left alone as well.
if [ "$arch" = 64 ] && "$here/pulse/start-pulse.sh" "$work/other" >/dev/null 2>"$work/other.err"; then
    other=$(cat "$work/other/pulse.pid")
    echo "$other" >"$work/pulse/pulse.pid"
    "$here/pulse/stop-pulse.sh" "$work/pulse"
    check "stop-pulse leaves another rig's server alone" kill -0 "$other"
    "$here/pulse/stop-pulse.sh" "$work/other"
    check "and stops its own" sh -c "! kill -0 $other 2>/dev/null || grep -q ' Z ' /proc/$other/stat"
fi

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
