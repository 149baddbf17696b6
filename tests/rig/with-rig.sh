#!/bin/bash
# Run one test command inside its own private sound rig:  with-rig.sh 64|32 COMMAND [ARGS...]
# Makes a fresh /tmp/kr.XXXXXX, starts a private PulseAudio server there (rig-env.sh), exports
# the rig environment, runs COMMAND, stops the server by its pid and removes the folder.
# Exits with COMMAND's exit code; 1 with a message if the server could not be started.
#   KEEP_RIG=1        keep the folder (logs, raw files) when COMMAND fails, and print its path
#   RIG_USE_SHIM=1    run COMMAND with LD_PRELOAD="$RIG_SHIM" (the libasound shim)
#   RIG_SERVER=pipewire  the PipeWire rig (pipewire, wireplumber, pipewire-pulse) instead
# If this wrapper is killed (a CTest timeout), a detached watchdog stops the server and
# removes the folder. Safe to run many at once (ctest -j): nothing is shared between rigs.
set -u
usage() { echo "usage: with-rig.sh 64|32 COMMAND [ARGS...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
arch=$1; shift
case $arch in 64|32) ;; *) usage ;; esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

rig=$(mktemp -d /tmp/kr.XXXXXX) || { echo "with-rig.sh: cannot create a folder in /tmp" >&2; exit 1; }

# Watchdog, detached (own session, reparented to init) so that a kill of this wrapper's
# process tree does not take it along; it acts only once this wrapper is gone.
wrapper=$$
( setsid /bin/sh -c '
    while kill -0 "$1" 2>/dev/null; do sleep 1; done
    [ -d "$2" ] || exit 0
    "$3/pulse/stop-pulse.sh" "$2/pulse"
    "$3/pipewire/stop-pipewire.sh" "$2/pipewire"
    [ -e "$2/.keep" ] || rm -rf "$2"' rig-watchdog "$wrapper" "$rig" "$here" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$rig/.watchdog" )

cleanup() {
    local rc=$1
    if [ -f "$rig/.watchdog" ]; then
        kill "$(cat "$rig/.watchdog")" 2>/dev/null
        rm -f "$rig/.watchdog"
    fi
    "$here/pulse/stop-pulse.sh" "$rig/pulse"
    "$here/pipewire/stop-pipewire.sh" "$rig/pipewire"
    if [ "$rc" != 0 ] && [ "${KEEP_RIG:-0}" = 1 ]; then
        : >"$rig/.keep"
        echo "with-rig.sh: exit code $rc, rig kept in $rig" >&2
    else
        rm -rf "$rig"
    fi
}

if ! . "$here/rig-env.sh" "$rig" "$arch"; then
    echo "with-rig.sh: rig setup failed, no private sound server (rig $rig, arch $arch, ${RIG_SERVER:-pulseaudio})" >&2
    [ "${KEEP_RIG:-0}" = 1 ] || echo "with-rig.sh: KEEP_RIG=1 keeps the rig folder and its server logs" >&2
    cleanup 1
    exit 1
fi

if [ "${RIG_USE_SHIM:-0}" = 1 ]; then
    LD_PRELOAD="$RIG_SHIM${LD_PRELOAD:+ $LD_PRELOAD}" "$@"
else
    "$@"
fi
rc=$?
# How an exit code ended: 128+N is signal N, as the shell reports it.
ending() {
    if [ "$1" -gt 128 ]; then
        echo "ended by signal $(($1 - 128)) ($(kill -l $(($1 - 128)) 2>/dev/null))"
    else
        echo "exited with code $1"
    fi
}
# A test killed by a signal leaves no line of its own (its buffered output is lost with it).
[ "$rc" != 0 ] && echo "with-rig.sh: $1 $(ending "$rc")" >&2
# A failing test whose server went away under it (every connection then fails): how the server
# ended, and the last lines it logged, since the folder is removed below.
if [ "$rc" != 0 ] && [ -s "$rig/pulse/pulse.status" ]; then
    echo "with-rig.sh: the rig's pulseaudio (pid ${RIG_PULSE_PID:-?}) $(ending "$(cat "$rig/pulse/pulse.status")") during the test; what it said last:" >&2
    { grep -E 'Got signal|Assertion|^E:' "$rig/pulse/pulse.log" | tail -n 3; tail -n 4 "$rig/pulse/pulse.log"
      cat "$rig/pulse/pulse.out"; } 2>/dev/null | sed 's/^/with-rig.sh:   /' >&2
fi
cleanup "$rc"
exit "$rc"
