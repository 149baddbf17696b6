# Sourced by the rig's scripts (sh): what they ask of a pid before they wait on it or signal it.

# Gone, or a zombie waiting for its reaper: kill -0 alone cannot tell a dead child from a live
# one, and both count as stopped.
alive() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# Pid $1 is still the program $2 of the rig whose folder is $3: its name, and that rig's HOME
# in its environment. A killed server's pid may be reused by then, by another rig's server of
# the same name too (the stress tests go through the whole pid space in seconds).
rig_program() {
    [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ] &&
        tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "HOME=$3/home"
}
