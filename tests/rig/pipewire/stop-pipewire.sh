#!/bin/sh
# Stop the private servers started by start-pipewire.sh DIR, by their pids (never by name).
# Usage: stop-pipewire.sh DIR       (nothing to do, and exit 0, if none runs there)
# pipewire-pulse and wireplumber first (they are clients of pipewire), then pipewire.
dir=$(cd "${1:-.}" 2>/dev/null && pwd) || exit 0
. "$(cd "$(dirname "$0")/.." && pwd)/procs.sh"
for f in pipewire-pulse wireplumber pipewire; do
    [ -f "$dir/$f.pid" ] || continue
    pid=$(cat "$dir/$f.pid"); rm -f "$dir/$f.pid"
    # Only if that pid still is the program: a test kills wireplumber or pipewire-pulse, and
    # the stress tests start a thousand threads a second, so its pid may be another process's
    # by now (a thread's id too: a signal to it reaches that thread's whole process).
    rig_program "$pid" "$f" "$dir" || continue
    kill -TERM "$pid" 2>/dev/null || continue
    i=0
    while alive "$pid"; do
        i=$((i+1)); if [ $i -gt 500 ]; then kill -KILL "$pid" 2>/dev/null; break; fi
        sleep 0.01
    done
done
exit 0
