#!/bin/bash
# memcheck over one end-to-end session of a plug-in (run inside the rig, see with-rig.sh).
# Usage: run.sh SESSION_BINARY PLUGIN.so PLAYBACK_ID CAPTURE_ID
# Fails when memcheck reports an error with a frame in the plug-in, or a leak (definite,
# indirect or possible) of a block the plug-in allocated (attribute.awk); what libasound and
# libpulse keep for themselves (libasound's configuration cache) is counted but does not fail. The full log stays next to the rig (RIG_DIR) when KEEP_RIG=1.
set -u
[ $# -eq 4 ] || { echo "usage: run.sh SESSION PLUGIN PLAYBACK_ID CAPTURE_ID" >&2; exit 2; }
session=$1 plugin=$2
log=${RIG_DIR:-/tmp}/memcheck.$$.log
plugin_name=$(basename "$plugin")
# keep-debuginfo: the plug-in is dlclosed before exit; its frames keep their names.
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --keep-debuginfo=yes --num-callers=40 \
    --track-origins=yes --log-file="$log" "$session" "$2" "$3" "$4"
rc=$?
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sed -E 's/^==[0-9]+== ?//' "$log" | awk -v plugin="$plugin_name" -f "$here/attribute.awk"
verdict=$?
grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:" "$log" | sed 's/^==[0-9]*== */  /'
[ "$rc" -ne 0 ] && [ "$verdict" -eq 0 ] && { echo "session failed (exit $rc)"; tail -20 "$log"; }
[ "$verdict" -ne 0 ] || [ "$rc" -ne 0 ] && exit 1
exit 0
