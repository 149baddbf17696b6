#!/bin/sh
# Start a private PipeWire + WirePlumber + pipewire-pulse for tests, as root, without D-Bus,
# systemd or a login session.   Usage: start-pipewire.sh DIR
# DIR: private, empty or absent, and short (the socket DIR/runtime/native must fit a unix address).
#   RIG_PW_VM=1        the quantum PipeWire picks on a virtual machine (min 1024 instead of 16)
#   RIG_PW_DEBUG=N     log level of the three servers (default 2: warnings and errors)
#   RIG_START_TIMEOUT  seconds to wait for readiness (default 30: loaded CI machines are slow)
# Prints shell assignments (eval them): PULSE_SERVER, PULSE_CLIENTCONFIG, PULSE_RUNTIME_PATH,
# XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, HOME, RIG_PULSE_PID, RIG_PIPEWIRE_PID, RIG_WIREPLUMBER_PID.
# RIG_PULSE_PID is pipewire-pulse: killing it is what fails every pulse client, like killing the
# PulseAudio server. Killing pipewire fails them too but leaves pipewire-pulse refusing
# connections; killing wireplumber fails nothing: streams just stall.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../procs.sh"
dir=$1
mkdir -p "$dir/home" "$dir/xdg" "$dir/runtime" "$dir/state" "$dir/config" "$dir/conf"
chmod 700 "$dir/xdg" "$dir/runtime"
dir=$(cd "$dir" && pwd)
sock="$dir/runtime/native"
if [ "${RIG_PW_VM:-0}" = 1 ]; then minq=1024 pminq=1024/48000; else minq=16 pminq=256/48000; fi
sed "s|@MINQ@|$minq|" "$here/pipewire.conf" >"$dir/conf/pipewire.conf"
sed "s|@PULSEMINQ@|$pminq|" "$here/pipewire-pulse.conf" >"$dir/conf/pipewire-pulse.conf"
# A second rig in the same DIR would silently take over the sockets of the first: refuse.
for f in pipewire wireplumber pipewire-pulse; do
    if [ -f "$dir/$f.pid" ] && alive "$(cat "$dir/$f.pid")"; then
        echo "a rig still runs in $dir ($f $(cat "$dir/$f.pid")): stop-pipewire.sh it first" >&2; exit 1
    fi
done
# Everything private: no D-Bus, no user config or state (XDG_CONFIG_HOME is an empty folder, so
# no conf.d drop-ins), configs given by absolute path. A test's LD_PRELOAD never reaches a server.
set -- env -u DISPLAY -u WAYLAND_DISPLAY -u LD_PRELOAD -u PULSE_SERVER \
    DBUS_SESSION_BUS_ADDRESS=disabled: DBUS_SYSTEM_BUS_ADDRESS=disabled: \
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/xdg" PIPEWIRE_RUNTIME_DIR="$dir/xdg" \
    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" PULSE_RUNTIME_PATH="$dir/runtime" \
    WIREPLUMBER_CONFIG_DIR="$here/wireplumber" \
    PIPEWIRE_DEBUG="${RIG_PW_DEBUG:-2}" WIREPLUMBER_DEBUG="${RIG_PW_DEBUG:-2}"
deadline=$(( $(date +%s) + ${RIG_START_TIMEOUT:-30} ))
"$@" pipewire -c "$dir/conf/pipewire.conf" </dev/null >"$dir/pipewire.log" 2>&1 &
pw=$!; echo "$pw" >"$dir/pipewire.pid"
until [ -S "$dir/xdg/pipewire-0" ]; do
    alive "$pw" || { echo "pipewire died, see $dir/pipewire.log" >&2; exit 1; }
    [ "$(date +%s)" -le "$deadline" ] || { echo "pipewire not ready, see $dir/pipewire.log" >&2; kill "$pw"; exit 1; }
    sleep 0.01
done
"$@" wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
wp=$!; echo "$wp" >"$dir/wireplumber.pid"
"$@" pipewire-pulse -c "$dir/conf/pipewire-pulse.conf" </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
pp=$!; echo "$pp" >"$dir/pipewire-pulse.pid"
fail() { echo "$1, see $dir/*.log" >&2; kill "$pp" "$wp" "$pw" 2>/dev/null; exit 1; }
c() { PULSE_SERVER="unix:$sock" PULSE_CLIENTCONFIG="$here/../pulse/client.conf" HOME="$dir/home" "$@"; }
# pipewire-pulse answers before WirePlumber runs (Default Sink: @DEFAULT_SINK@ then): ready only
# once the last pulse.cmd sources exist and WirePlumber has published a default sink. Then pin
# the defaults as the PulseAudio rig does.
until c pactl info 2>/dev/null | grep -q '^Default Sink: rig_' &&
      [ "$(c pactl list short sources 2>/dev/null | grep -c -E '\brig_(mic|silence)\b')" = 2 ]; do
    for p in $pw $wp $pp; do alive "$p" || fail "process $p died"; done
    [ "$(date +%s)" -le "$deadline" ] || fail "not ready within ${RIG_START_TIMEOUT:-30} s"
    sleep 0.01
done
c pactl set-default-sink rig_stereo && c pactl set-default-source rig_mic || fail "set-default failed"
# A failing pulse.cmd line only logs: refuse a start that logged errors.
if grep -q '^\[E\]\|^E ' "$dir"/pipewire*.log "$dir/wireplumber.log"; then
    grep '^\[E\]\|^E ' "$dir"/pipewire*.log "$dir/wireplumber.log" >&2; fail "errors logged"
fi
cat <<EOT
export PULSE_SERVER='unix:$sock'
export PULSE_CLIENTCONFIG='$(cd "$here/../pulse" && pwd)/client.conf'
export PULSE_RUNTIME_PATH='$dir/runtime'
export XDG_RUNTIME_DIR='$dir/xdg'
export PIPEWIRE_RUNTIME_DIR='$dir/xdg'
export HOME='$dir/home'
export RIG_PULSE_PID=$pp RIG_PIPEWIRE_PID=$pw RIG_WIREPLUMBER_PID=$wp
EOT
