#!/bin/sh
# Start a private PulseAudio server for tests, as root, without D-Bus or a login session.
# Usage: start-pulse.sh DIR      (DIR: private, empty or absent; keep it short, e.g. /tmp/kr.XXXXXX)
# Prints shell assignments (eval them): PULSE_SERVER, PULSE_CLIENTCONFIG, PULSE_RUNTIME_PATH,
# XDG_RUNTIME_DIR, HOME, RIG_PULSE_PID.
# Exits non-zero (and leaves no server behind) if the server died, was not ready in time
# (RIG_START_TIMEOUT seconds, default 10), or logged any "E:" line.
# RIG_KEEPERS=0 leaves the keepers out; RIG_DBUS=ADDRESS gives the server a session bus.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../procs.sh"
[ $# -ge 1 ] && [ -n "$1" ] || { echo "usage: start-pulse.sh DIR" >&2; exit 2; }
mkdir -p "$1"
dir=$(cd "$1" && pwd)
sock="$dir/runtime/native"
# sockaddr_un holds 108 bytes with the NUL; stay well below it.
if [ "${#sock}" -gt 100 ]; then
    echo "start-pulse.sh: socket path too long (${#sock} bytes, max 100): $sock" >&2
    echo "start-pulse.sh: use a short DIR under /tmp (mktemp -d /tmp/kr.XXXXXX)" >&2
    exit 1
fi
# A restart on the same DIR (after a test killed the server) is fine; a second live one is not.
if [ -f "$dir/pulse.pid" ] && [ "$(cat "/proc/$(cat "$dir/pulse.pid")/comm" 2>/dev/null)" = pulseaudio ]; then
    echo "start-pulse.sh: a server still runs in $dir (pid $(cat "$dir/pulse.pid")): stop-pulse.sh first" >&2
    exit 1
fi
mkdir -p "$dir/home" "$dir/xdg" "$dir/runtime" "$dir/state"
chmod 700 "$dir/xdg" "$dir/runtime"
cp "$here/rig.pa" "$dir/rig.pa"
[ "${RIG_KEEPERS:-1}" = 0 ] || cat "$here/keepers.pa" >>"$dir/rig.pa"
# Last, so that a client that can connect finds every sink and source in place.
echo "load-module module-native-protocol-unix socket=$sock auth-anonymous=1" >>"$dir/rig.pa"
# A restart on the same DIR: "newfile:" would write pulse.log.1 and the error check below
# would read the old log, so move the old one aside first.
[ ! -e "$dir/pulse.log" ] || mv -f "$dir/pulse.log" "$dir/pulse.log.prev"
# Everything private: HOME holds the cookie and restore databases, XDG_RUNTIME_DIR the
# runtime dir; no D-Bus is reachable (module-dbus-protocol is not loaded, no session bus).
# The server never sees the test's LD_PRELOAD (shim, sanitizers) or ALSA overrides.
# The server's parent is a small shell that stays and writes how it ended to pulse.status (its
# exit code, 128+N for signal N) for a test that finds its server gone: a server killed by a
# signal leaves no line of its own anywhere.
rm -f "$dir/pulse.pid" "$dir/pulse.status"
(
    env -u DISPLAY -u LD_PRELOAD -u ALSA_PLUGIN_DIR -u ALSA_CONFIG_PATH \
        DBUS_SESSION_BUS_ADDRESS="${RIG_DBUS:-disabled:}" DBUS_SYSTEM_BUS_ADDRESS=disabled: \
        HOME="$dir/home" XDG_RUNTIME_DIR="$dir/xdg" XDG_CONFIG_HOME="$dir/home/.config" \
        PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
        PULSE_CONFIG="$here/daemon.conf" PULSE_CLIENTCONFIG="$here/client.conf" \
        pulseaudio -n -F "$dir/rig.pa" --daemonize=no --use-pid-file=no --exit-idle-time=-1 \
            --realtime=no --high-priority=no --log-target=newfile:"$dir/pulse.log" \
            </dev/null >"$dir/pulse.out" 2>&1 &
    server=$!
    echo "$server" >"$dir/pulse.pid.new"
    mv "$dir/pulse.pid.new" "$dir/pulse.pid"
    status=0
    wait "$server" || status=$?
    echo "$status" >"$dir/pulse.status"
) </dev/null >/dev/null 2>&1 &
# Its own standard output goes nowhere: the caller reads this script's output to its end.
i=0
until [ -s "$dir/pulse.pid" ]; do
    i=$((i+1)); [ $i -le 1000 ] || { echo "start-pulse.sh: the server's shell did not start" >&2; exit 1; }
    sleep 0.01
done
pid=$(cat "$dir/pulse.pid")
# Its parent reaps it at once; a zombie still counts as dead (alive).
fail() {
    echo "start-pulse.sh: $*" >&2
    if alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null || :
        j=0
        while alive "$pid" && [ $j -lt 100 ]; do j=$((j+1)); sleep 0.05; done
        kill -KILL "$pid" 2>/dev/null || :
    fi
    rm -f "$dir/pulse.pid"
    exit 1
}
# Ready when the socket answers a request.
limit=$(( ${RIG_START_TIMEOUT:-10} * 20 ))
i=0
until env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=disabled: DBUS_SYSTEM_BUS_ADDRESS=disabled: \
      PULSE_SERVER="unix:$sock" PULSE_CLIENTCONFIG="$here/client.conf" HOME="$dir/home" \
      XDG_RUNTIME_DIR="$dir/xdg" pactl info >/dev/null 2>&1; do
    if ! alive "$pid"; then
        grep '^E:' "$dir/pulse.log" >&2 2>/dev/null || cat "$dir/pulse.out" >&2 2>/dev/null || :
        fail "pulseaudio died, see $dir/pulse.log"
    fi
    i=$((i+1)); [ $i -le "$limit" ] || fail "pulseaudio not ready after ${RIG_START_TIMEOUT:-10} s, see $dir/pulse.log"
    sleep 0.05
done
# A failing line of the script does not stop the server: refuse a start that logged errors.
if grep -q '^E:' "$dir/pulse.log"; then
    grep '^E:' "$dir/pulse.log" >&2
    fail "pulseaudio logged errors, see $dir/pulse.log"
fi
cat <<EOT
export PULSE_SERVER='unix:$sock'
export PULSE_CLIENTCONFIG='$here/client.conf'
export PULSE_RUNTIME_PATH='$dir/runtime'
export XDG_RUNTIME_DIR='$dir/xdg'
export HOME='$dir/home'
export RIG_PULSE_PID=$pid
EOT
