#!/bin/bash
# Smoke check of the sound rig for one architecture:  smoke.sh 64|32
# Starts its own private server (rig-env.sh), checks the server's sinks and sources, and
# streams through the rig's ALSA PCMs: aplay/arecord (64-bit programs) for 64, and the probe
# tests/rig/probe/pcmprobe.c, built here with gcc (-m32 for 32), for both.
# Last line: "smoke ARCH: N passed, M failed"; exit code 0 only if nothing failed.
set -u
arch=${1:-64}
case $arch in 64|32) ;; *) echo "usage: smoke.sh 64|32" >&2; exit 2 ;; esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/krs.XXXXXX)
pass=0; fail=0
trap 'type rig_stop >/dev/null 2>&1 && rig_stop; rm -rf "$work"' EXIT

# check NAME COMMAND...: the command runs in bash -c with a 20 s limit; output kept in $work/out.
check() {
    local name=$1; shift
    if timeout 20 bash -c "$*" >"$work/out" 2>&1; then
        pass=$((pass+1)); echo "  ok    $name"
    else
        fail=$((fail+1)); echo "  FAIL  $name"; sed 's/^/        | /' "$work/out" | tail -n 8
    fi
}
finish() { echo "smoke $arch: $pass passed, $fail failed"; [ $fail = 0 ]; exit $?; }

m32=-m64; [ "$arch" = 32 ] && m32=-m32
probe=$work/pcmprobe
check "probe builds (gcc $m32)" gcc $m32 -O2 -Wall -o "$probe" "$here/probe/pcmprobe.c" -lasound -lm
[ -x "$probe" ] || finish

if ! . "$here/rig-env.sh" "$work/rig" "$arch"; then
    fail=$((fail+1)); echo "  FAIL  private server start"; finish
fi
pass=$((pass+1)); echo "  ok    private server start (pid $RIG_PULSE_PID, $PULSE_SERVER)"
export work probe
d=$RIG_DIR

# --- server -------------------------------------------------------------------------------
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
check "keepers: 7 loopbacks into rig_hole" \
    'h=$(pactl list short sinks | awk "\$2==\"rig_hole\"{print \$1}")
     [ "$(pactl list short sink-inputs | awk -v h=$h "\$2==h" | wc -l)" = 7 ]'

# --- ALSA ---------------------------------------------------------------------------------
sox -n -r 48000 -c 1 -b 16 -e signed -t raw "$d/rig_in.raw" synth 2 sine 1000 vol 0.5
# elapsed SECONDS_MIN SECONDS_MAX COMMAND...: the command succeeds within the bounds.
elapsed() {
    local lo=$1 hi=$2; shift 2
    local t0 t1; t0=$(date +%s%N); "$@" || return 1; t1=$(date +%s%N)
    awk -v t=$(( (t1 - t0) / 1000000 )) -v lo="$lo" -v hi="$hi" \
        'BEGIN { printf "took %.3f s\n", t/1000; exit !(t >= lo*1000 && t <= hi*1000) }'
}
# rawstat FILE CHANNELS FIELD: a field of sox's stat ("RMS amplitude", "Maximum amplitude").
rawstat() { sox -t raw -r 48000 -e signed -b 16 -c "$2" "$1" -n stat 2>&1 | awk -v f="$3" 'index($0, f) == 1 { print $NF }'; }
between() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }
export -f elapsed rawstat between
export d

if [ "$arch" = 64 ]; then
    sox -n -r 48000 -c 2 -b 16 -e signed "$work/tone2.wav" synth 1 sine 1000 vol 0.25
    sox -n -r 48000 -c 6 -b 16 -e signed "$work/tone6.wav" synth 1 sine 1000 vol 0.25
    check "aplay 1 s tone to default: paced (pulse, rig_stereo)" 'elapsed 0.8 1.7 aplay -q -D default $work/tone2.wav'
    check "aplay 1 s tone to plughw:1,0: paced (pulse, rig_loop)" 'elapsed 0.8 1.7 aplay -q -D plughw:1,0 $work/tone2.wav'
    check "aplay 1 s tone to hw:1,0, arecord hw:1,1: the tone comes back (rig_loop -> rig_mic)" \
        'arecord -q -D hw:1,1 -f S16_LE -r 48000 -c 2 -d 2 -t raw $work/loop.raw & sleep 0.3
         aplay -q -D hw:1,0 $work/tone2.wav; wait $! || exit 1
         p=$(rawstat $work/loop.raw 2 "Maximum amplitude"); echo "peak $p"; between "$p" 0.24 0.26'
    check "arecord 1 s from plughw:3,1 (file over pulse): rig_in.raw comes back, rms 0.354" \
        'elapsed 0.8 1.8 arecord -q -D plughw:3,1 -f S16_LE -r 48000 -c 1 -d 1 -t raw $work/cap.raw &&
         r=$(rawstat $work/cap.raw 1 "RMS     amplitude"); echo "rms $r"; between "$r" 0.353 0.354'
    check "aplay 6-channel tone to surround51: 6 channels on rig_51" \
        'aplay -v -D surround51 $work/tone6.wav >$work/v.txt 2>&1 & sleep 0.4
         s=$(pactl list short sinks | awk "\$2==\"rig_51\"{print \$1}")
         pactl list short sink-inputs | awk -v s=$s "\$2==s && /protocol-native/ && / 6ch /" | grep -q . || exit 1
         wait $! && grep -Eq "channels +: 6" $work/v.txt'
    check "aplay 6 channels to hw:4,0 (exactly 2 channels) is refused" '! aplay -q -D hw:4,0 $work/tone6.wav'
    check "probe plughw:1,0 p 2: pulse grants RW_INTERLEAVED only, 1920/640, paced" \
        '$probe plughw:1,0 p 2 1 | grep -E "access=RW_INTERLEAVED channels=2 rate=48000 buffer=1920 period=640 .* PACED"'
    check "probe plughw:2,0 p 2: null, MMAP_INTERLEAVED 1920/480, not paced" \
        '$probe plughw:2,0 p 2 1 | grep -E "access=MMAP_INTERLEAVED .*buffer=1920 period=480 .*NOT-PACED"'
    check "probe plughw:6,0 p 6: file over null writes 576000 bytes, MMAP, not paced" \
        '$probe plughw:6,0 p 6 1 | grep -E "MMAP_INTERLEAVED channels=6 .*NOT-PACED" && [ $(stat -c %s $d/rig_out_fast.raw) = 576000 ]'
    check "probe plughw:6,1 c 1: infile over null replays rig_in.raw (rms 11585), not paced" \
        '$probe plughw:6,1 c 1 1 | grep -E "MMAP_INTERLEAVED .*NOT-PACED .*rms=1158[0-9]"'
    check "probe surround71 p 8: 8 channels, paced" '$probe surround71 p 8 1 | grep -E "channels=8 .* PACED"'
fi

# Both architectures: the probe (64- or 32-bit).
if [ "$arch" = 32 ]; then
    check "i386 ALSA plug-in dir found: $ALSA_PLUGIN_DIR" \
        'file=$ALSA_PLUGIN_DIR/libasound_module_pcm_pulse.so
         [ -f "$ALSA_PLUGIN_DIR/libasound_module_conf_pulse.so" ] && [ -f "$file" ] &&
         [ "$(od -An -tx1 -j4 -N1 "$file" | tr -d " ")" = 01 ]'   # ELF class 1: 32-bit
    check "probe32 rig_null p 2: the configuration loads, MMAP, not paced" \
        '$probe rig_null p 2 1 | grep -E "MMAP_INTERLEAVED .*NOT-PACED"'
    check "probe32 plughw:1,1 c 1: capture from rig_mic, paced" '$probe plughw:1,1 c 1 1 | grep -E "RW_INTERLEAVED channels=1 .* PACED"'
    check "probe32 surround51 p 6: 6 channels, paced" '$probe surround51 p 6 1 | grep -E "channels=6 .* PACED"'
    check "probe32 hw:1,0 -> hw:1,1: the tone comes back (peak 8000)" \
        '$probe hw:1,1 c 2 2 >$work/c.txt & sleep 0.3; $probe hw:1,0 p 2 1 && wait $! &&
         cat $work/c.txt && grep -Eq "peak=(799[0-9]|800[0-9])" $work/c.txt'
fi
check "probe default p 2: pulse, RW_INTERLEAVED, paced" '$probe default p 2 1 | grep -E "RW_INTERLEAVED channels=2 .* PACED"'
check "probe default c 1: pulse capture (rig_mic), paced" '$probe default c 1 1 | grep -E "RW_INTERLEAVED channels=1 .* PACED"'
check "probe hw:1,0 p 2: pulse on rig_loop, paced" '$probe hw:1,0 p 2 1 | grep -E "RW_INTERLEAVED .* PACED"'
check "probe plughw:3,0 p 2: file over pulse writes 192000 bytes, paced" \
    'rm -f $d/rig_out.raw; $probe plughw:3,0 p 2 1 | grep " PACED" && [ $(stat -c %s $d/rig_out.raw) = 192000 ]'
check "probe plughw:3,1 c 1: infile over pulse replays rig_in.raw (rms 11585), paced" \
    '$probe plughw:3,1 c 1 1 | grep -E " PACED .*rms=1158[0-9]"'
check "probe hw:4,0 p 6: exactly 2 channels, LAYOUT-CHECK-FAILED" \
    '$probe hw:4,0 p 6 1 | grep -q "LAYOUT-CHECK-FAILED requested 6 granted 2"; [ "${PIPESTATUS[0]}" = 3 ]'
check "probe plughw:9,0: no such card -> No such file or directory" \
    '$probe plughw:9,0 p 2 1 | grep -q "No such file or directory"'
finish
