#!/bin/sh
# Stop the private server started by start-pulse.sh DIR, by its pid (never by name).
# Usage: stop-pulse.sh DIR
# Safe to call twice, or after the server was killed by a test.
dir=${1:?usage: stop-pulse.sh DIR}
. "$(cd "$(dirname "$0")/.." && pwd)/procs.sh"
[ -f "$dir/pulse.pid" ] || exit 0
dir=$(cd "$dir" && pwd) || exit 0
pid=$(cat "$dir/pulse.pid")
rm -f "$dir/pulse.pid"
case $pid in ''|*[!0-9]*) exit 0 ;; esac
# Only signal that pid if it still is this rig's pulseaudio.
rig_program "$pid" pulseaudio "$dir" || exit 0
kill -TERM "$pid" 2>/dev/null || exit 0
i=0
while alive "$pid"; do
    i=$((i+1)); if [ $i -gt 100 ]; then kill -KILL "$pid" 2>/dev/null; break; fi
    sleep 0.05
done
# Its parent (start-pulse.sh) writes pulse.status once it has reaped it: wait for that, so that
# the file does not come into a folder the caller is removing.
i=0
while [ ! -e "$dir/pulse.status" ] && [ $i -lt 100 ]; do i=$((i+1)); sleep 0.01; done
exit 0
