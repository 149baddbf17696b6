#!/bin/bash
# Smoke check of the PipeWire rig (RIG_SERVER=pipewire):  smoke-pipewire.sh
# Starts its own private rigs through rig-env.sh and checks: the three servers run, pactl sees the
# rig's sinks and sources, a paplay/parec round trip through rig_loop -> rig_mic, 64- and 32-bit
# libpulse clients (pipewire/paprobe.c, built here with gcc -m64 and -m32) connect and stream,
# killing RIG_PULSE_PID fails the clients, 8 rigs in parallel stay apart, and every stop leaves
# no process behind.
# Last line: "smoke pipewire: N passed, M failed"; exit code 0 only if nothing failed.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/procs.sh"
work=$(mktemp -d /tmp/kps.XXXXXX)
pass=0; fail=0
trap 'type rig_stop >/dev/null 2>&1 && rig_stop; for f in "$work"/iso*/pipewire "$work"/kill/pipewire; do
          [ -d "$f" ] && "$here/pipewire/stop-pipewire.sh" "$f"; done; rm -rf "$work"' EXIT
export RIG_SERVER=pipewire

# check NAME COMMAND...: the command runs in bash -c with a time limit (CHECK_TIMEOUT, default
# 30 s); its output is kept in $work/out.
check() {
    local name=$1; shift
    if timeout "${CHECK_TIMEOUT:-30}" bash -c "$*" >"$work/out" 2>&1; then
        pass=$((pass+1)); echo "  ok    $name"
    else
        fail=$((fail+1)); echo "  FAIL  $name"; sed 's/^/        | /' "$work/out" | tail -n 12
    fi
}
finish() { echo "smoke pipewire: $pass passed, $fail failed"; [ $fail = 0 ]; exit $?; }
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# leftovers DIR: pids of live servers started in DIR (a rig's pipewire folder). Only the servers
# carry WIREPLUMBER_CONFIG_DIR in their environment; test clients do not.
leftovers() {
    local p e
    for p in /proc/[0-9]*; do
        e=$( { tr '\0' '\n' <"$p/environ"; } 2>/dev/null) || continue
        printf '%s\n' "$e" | grep -q '^WIREPLUMBER_CONFIG_DIR=' || continue
        printf '%s\n' "$e" | grep -qx "XDG_RUNTIME_DIR=$1/xdg" && alive "${p#/proc/}" && echo "${p#/proc/}"
    done
    return 0
}
# peak FILE: the peak of a raw stereo s16le file, in full scale.
peak() { sox -t raw -r 48000 -e signed -b 16 -c 2 "$1" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $NF }'; }
between() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }
# roundtrip TONE.wav OUT.raw: parec rig_mic while paplay plays TONE into rig_loop. The record
# has started once data arrives (no fixed sleep: a loaded machine links streams late).
roundtrip() {
    parec --latency-msec=10 -d rig_mic --raw --format=s16le --rate=48000 --channels=2 >"$2" &
    local rec=$! i=0
    until [ -s "$2" ]; do i=$((i+1)); [ $i -le 1500 ] || { kill $rec; return 1; }; sleep 0.01; done
    paplay -d rig_loop "$1" || { kill $rec; return 1; }
    sleep 0.2; kill -INT $rec; wait $rec
    return 0
}
export -f alive leftovers peak between roundtrip
export work here

for m in 64 32; do
    check "paprobe builds (gcc -m$m, libpulse)" \
        gcc -m$m -O2 -Wall -o "$work/paprobe$m" "$here/pipewire/paprobe.c" -lpulse-simple -lpulse -lm
done
sox -n -r 48000 -c 2 -b 16 -e signed "$work/tone.wav" synth 1.5 sine 1000 vol 0.25

# --- one rig ------------------------------------------------------------------------------
t0=$(date +%s%N)
if ! . "$here/rig-env.sh" "$work/rig" 64; then
    fail=$((fail+1)); echo "  FAIL  private PipeWire rig start"; finish
fi
t_start=$(ms_since "$t0")
pass=$((pass+1)); echo "  ok    private PipeWire rig start in $t_start ms (pulse $RIG_PULSE_PID, pipewire $RIG_PIPEWIRE_PID, wireplumber $RIG_WIREPLUMBER_PID)"
check "the three servers run; PULSE_SERVER is pipewire-pulse's socket" \
    'alive $RIG_PULSE_PID && alive $RIG_PIPEWIRE_PID && alive $RIG_WIREPLUMBER_PID &&
     [ "$PULSE_SERVER" = "unix:$RIG_DIR/pipewire/runtime/native" ] && [ -S "$RIG_DIR/pipewire/runtime/native" ] &&
     grep -q pipewire-pulse /proc/$RIG_PULSE_PID/comm && pactl info | grep -q "^Server Name: .*PipeWire"'
check "sinks: rig_stereo rig_51 rig_71 rig_mono rig_aux rig_dup rig_loop rig_hole" \
    '[ "$(pactl list short sinks | cut -f2 | sort | tr "\n" " ")" = "rig_51 rig_71 rig_aux rig_dup rig_hole rig_loop rig_mono rig_stereo " ]'
check "sources: rig_mic rig_silence and the 8 monitors" \
    'pactl list short sources | cut -f2 | grep -qx rig_mic &&
     pactl list short sources | cut -f2 | grep -qx rig_silence &&
     [ "$(pactl list short sources | cut -f2 | grep -c "\.monitor$")" = 8 ]'
check "defaults: sink rig_stereo, source rig_mic" \
    'pactl info | grep -qx "Default Sink: rig_stereo" && pactl info | grep -qx "Default Source: rig_mic"'
check "channel maps: 5.1, 7.1, mono, aux0, duplicated front-left" \
    'l=$(pactl list sinks | grep "Channel Map:")
     echo "$l" | grep -q "front-left,front-right,front-center,lfe,rear-left,rear-right$" &&
     echo "$l" | grep -q "rear-right,side-left,side-right$" && echo "$l" | grep -q "Map: mono$" &&
     echo "$l" | grep -q "front-left,front-right,aux0$" && echo "$l" | grep -q "front-left,front-left,front-right$"'
check "paplay into rig_loop, parec from rig_mic: the tone comes back (peak 0.25)" \
    'roundtrip $work/tone.wav $work/loop.raw && p=$(peak $work/loop.raw) && echo "peak $p" && between "$p" 0.24 0.26'
check "parec from rig_silence: zeros" \
    'timeout 2 parec --latency-msec=10 -d rig_silence --raw --format=s16le --rate=48000 --channels=2 >$work/sil.raw
     [ "$(stat -c %s $work/sil.raw)" -gt 48000 ] && p=$(peak $work/sil.raw) && echo "peak $p" && between "$p" 0 0'
for m in 64 32; do
    check "paprobe$m info: a $m-bit libpulse client connects, sees the rig" \
        '$work/paprobe'$m' info >$work/i.txt; cat $work/i.txt
         grep -qx "bits '$m'" $work/i.txt && grep -qx "default-sink rig_stereo" $work/i.txt &&
         grep -q "^server .*PipeWire" $work/i.txt && [ "$(grep -c "^sink rig_" $work/i.txt)" = 8 ]'
done
check "paprobe64 plays into rig_loop, paprobe32 records rig_mic: peak 8000" \
    '$work/paprobe32 rec rig_mic 2.5 >$work/r.txt & sleep 0.5; $work/paprobe64 play rig_loop 1 && wait $! &&
     cat $work/r.txt && grep -Eq "peak=(799[0-9]|800[0-9])" $work/r.txt'
check "paprobe32 plays into rig_loop, paprobe64 records rig_mic: peak 8000" \
    '$work/paprobe64 rec rig_mic 2.5 >$work/r.txt & sleep 0.5; $work/paprobe32 play rig_loop 1 && wait $! &&
     cat $work/r.txt && grep -Eq "peak=(799[0-9]|800[0-9])" $work/r.txt'
pids="$RIG_PULSE_PID $RIG_PIPEWIRE_PID $RIG_WIREPLUMBER_PID"; d=$RIG_DIR
t0=$(date +%s%N); rig_stop; t_stop=$(ms_since "$t0")
check "stop in $t_stop ms leaves no process behind" \
    'for p in '"$pids"'; do ! alive $p || { echo "$p alive"; exit 1; }; done
     l=$(leftovers '"$d"'/pipewire); echo "left: ${l:-none}"; [ -z "$l" ]'
unset -f rig_stop

# --- killing RIG_PULSE_PID is what fails the clients ---------------------------------------
check "kill -KILL RIG_PULSE_PID: pulse clients refused, pipewire and wireplumber stay; stop cleans up" \
    '. $here/rig-env.sh $work/kill 64 || exit 1
     pactl info >/dev/null || exit 1
     kill -KILL $RIG_PULSE_PID; i=0; while alive $RIG_PULSE_PID; do i=$((i+1)); [ $i -le 500 ] || exit 1; sleep 0.01; done
     ! pactl info >/dev/null 2>&1 && ! $work/paprobe32 info >/dev/null 2>&1 &&
     alive $RIG_PIPEWIRE_PID && alive $RIG_WIREPLUMBER_PID || exit 1
     rig_stop; [ -z "$(leftovers $RIG_DIR/pipewire)" ]'

# --- 8 rigs in parallel ----------------------------------------------------------------------
# Each loads a sink of its own and plays a tone of its own level round the loop: any sharing
# between rigs would show as a foreign sink or a wrong peak.
iso() {
    local k=$1 v
    . "$here/rig-env.sh" "$work/iso$k" 64 || { echo "rig $k: start failed"; return 1; }
    echo "$RIG_PULSE_PID $RIG_PIPEWIRE_PID $RIG_WIREPLUMBER_PID" >"$work/iso$k.pids"
    pactl load-module module-null-sink sink_name=iso_$k >/dev/null || { rig_stop; return 1; }
    v=$(awk -v k=$k 'BEGIN { printf "%.2f", 0.05 * k }')
    sox -n -r 48000 -c 2 -b 16 -e signed "$work/iso$k.wav" synth 1.5 sine 1000 vol "$v"
    local s; s=$(pactl list short sinks | cut -f2 | grep '^iso_' | tr '\n' ' ')
    roundtrip "$work/iso$k.wav" "$work/iso$k.raw"; local p; p=$(peak "$work/iso$k.raw")
    rig_stop
    echo "rig $k: iso sinks '$s', peak $p (want $v)"
    [ "$s" = "iso_$k " ] && between "$p" "$(awk -v v=$v 'BEGIN { print v - 0.01 }')" "$(awk -v v=$v 'BEGIN { print v + 0.01 }')"
}
export -f iso
CHECK_TIMEOUT=120 check "8 rigs in parallel: each sees only its own sink and its own tone; all stopped" \
    'for k in 1 2 3 4 5 6 7 8; do iso $k >$work/iso$k.txt 2>&1 & eval "job$k=$!"; done
     r=0; for k in 1 2 3 4 5 6 7 8; do eval "wait \$job$k" || { echo "rig $k failed"; r=1; }; done
     cat $work/iso?.txt
     for k in 1 2 3 4 5 6 7 8; do
         for p in $(cat $work/iso$k.pids 2>/dev/null); do ! alive $p || { echo "rig $k: $p alive"; r=1; }; done
         l=$(leftovers $work/iso$k/pipewire); [ -z "$l" ] || { echo "rig $k: left $l"; r=1; }
     done; exit $r'
finish
