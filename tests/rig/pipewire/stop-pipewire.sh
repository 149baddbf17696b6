#!/bin/sh
# Stop the private servers started by start-pipewire.sh DIR, by their pids (never by name).
# Usage: stop-pipewire.sh DIR       (nothing to do, and exit 0, if none runs there)
# pipewire-pulse and wireplumber first (they are clients of pipewire), then pipewire.
dir=$(cd "${1:-.}" 2>/dev/null && pwd) || exit 0
# Gone, or a zombie waiting for its reaper (the starting shell has exited): both count as stopped.
alive() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# Pid $1 is still this rig's program $2: its name, and this rig's HOME in its environment, as
# another rig's server may hold a reused pid too.
ours() {
    [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ] &&
        tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "HOME=$dir/home"
}
for f in pipewire-pulse wireplumber pipewire; do
    [ -f "$dir/$f.pid" ] || continue
    pid=$(cat "$dir/$f.pid"); rm -f "$dir/$f.pid"
    # Only if that pid still is the program: a test kills wireplumber or pipewire-pulse, and
    # the stress tests start a thousand threads a second, so its pid may be another process's
    # by now (a thread's id too: a signal to it reaches that thread's whole process).
    ours "$pid" "$f" || continue
    kill -TERM "$pid" 2>/dev/null || continue
    i=0
    while alive "$pid"; do
        i=$((i+1)); if [ $i -gt 500 ]; then kill -KILL "$pid" 2>/dev/null; break; fi
        sleep 0.01
    done
done
exit 0
