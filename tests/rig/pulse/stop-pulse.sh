#!/bin/sh
# Stop the private server started by start-pulse.sh DIR, by its pid (never by name).
# Usage: stop-pulse.sh DIR
# Safe to call twice, or after the server was killed by a test.
dir=${1:?usage: stop-pulse.sh DIR}
[ -f "$dir/pulse.pid" ] || exit 0
dir=$(cd "$dir" && pwd) || exit 0
pid=$(cat "$dir/pulse.pid")
rm -f "$dir/pulse.pid"
case $pid in ''|*[!0-9]*) exit 0 ;; esac
# Only signal that pid if it still is this rig's pulseaudio (a killed server's pid may be reused,
# by another rig's server too): its name, and this rig's HOME in its environment.
[ "$(cat "/proc/$pid/comm" 2>/dev/null)" = pulseaudio ] || exit 0
tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "HOME=$dir/home" || exit 0
kill -TERM "$pid" 2>/dev/null || exit 0
# Gone, or a zombie waiting for its reaper: both count as stopped.
alive() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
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
