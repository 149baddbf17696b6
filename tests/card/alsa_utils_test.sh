#!/bin/bash
# aplay and arecord on the rig's test card behave as on hardware: they run at real-time speed
# in both access modes, `aplay -v` shows the granted hardware parameters, the card refuses what
# it does not have, the capture sources give what they should, and a stopped aplay underruns.
# Run inside the rig (with-rig.sh 64): alsa-utils are 64-bit programs.
set -u
pass=0
fail=0
check() {
    local what=$1
    shift
    if "$@"; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAILED: $what"; fi
}
# Wall-clock seconds a command takes; its exit code in $rc, its output in $out.
timed() {
    local start end
    start=$(date +%s.%N)
    out=$("$@" 2>&1)
    rc=$?
    end=$(date +%s.%N)
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}
between() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x < hi) }'; }
d=$RIG_DIR
sox -n -r 48000 -c 2 -b 16 "$d/tone2.wav" synth 2 sine 1000 vol 0.5
sox -n -r 48000 -c 2 -b 16 "$d/tone3.wav" synth 3 sine 1000 vol 0.5
cp "$d/tone2.wav" "$d/rig_card.wav"  # what plughw:20,1 records

# Real-time playback: 2 s of audio take 2 s (and at most a few on a loaded machine), never
# less; the setup is the card's.
for access in RW_INTERLEAVED MMAP_INTERLEAVED; do
    flag=$([ $access = MMAP_INTERLEAVED ] && echo --mmap)
    timed aplay -v $flag -D hw:20,0 "$d/tone2.wav"
    check "aplay $flag exits 0 ($out)" [ "$rc" = 0 ]
    check "aplay $flag plays 2 s in real time, not $seconds s" between "$seconds" 1.95 8
    check "aplay -v $flag shows the card" grep -q "Rig test card rig_a: playback, skew 0 ppm" <<<"$out"
    check "aplay -v $flag shows access $access" grep -Eq "access +: $access" <<<"$out"
    check "aplay -v $flag shows the rate" grep -Eq "rate +: 48000" <<<"$out"
    check "aplay -v $flag shows the buffer" grep -Eq "buffer_size +: [0-9]+" <<<"$out"
done
# Card B's crystal is 100 ppm fast: the same file plays in 2 s less 0.2 ms.
timed aplay -v -D hw:21,0 "$d/tone2.wav"
check "card B plays ($out)" [ "$rc" = 0 ]
check "card B shows its skew" grep -q "skew 100 ppm" <<<"$out"

# What the card does not have: 32 kHz (the nearest it grants is 44.1 kHz), 6 channels on a
# stereo card; a read/write-only PCM refuses mmap.
timed aplay -D hw:20,0 -r 32000 -f S16_LE -c 2 -d 1 /dev/zero
check "32 kHz is not granted ($out)" grep -q "got = 44100Hz" <<<"$out"
timed aplay -D hw:20,0 -r 48000 -f S16_LE -c 6 -d 1 /dev/zero
check "6 channels refused on a stereo card" [ "$rc" != 0 ]
check "the surround card grants 6 channels" aplay -q -D hw:22,0 -r 48000 -f S16_LE -c 6 -d 1 /dev/zero
timed aplay --mmap -D hw:20,3 "$d/tone2.wav"
check "mmap refused on the read/write-only PCM" grep -q "Access type not available" <<<"$out"

# Real-time capture: 1 s of audio takes 1 s; the sources give a tone, silence.
timed arecord -D hw:20,1 -f S16_LE -r 48000 -c 2 -d 1 "$d/rec.wav"
check "arecord exits 0 ($out)" [ "$rc" = 0 ]
check "arecord takes 1 s in real time, not $seconds s" between "$seconds" 0.95 6
check "1 s of frames recorded" [ "$(stat -c %s "$d/rec.wav")" = $((44 + 192000)) ]
rms=$(sox "$d/rec.wav" -n stat 2>&1 | awk '/RMS +amplitude/ { print $3 }')
check "the WAV source is heard: rms $rms, the file's 0.354" between "$rms" 0.34 0.37
arecord -q --mmap -D hw:20,2 -f S16_LE -r 48000 -c 1 -d 1 "$d/silence.wav"
peak=$(sox "$d/silence.wav" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }')
check "the silent source is silent (mmap): peak $peak" between "$peak" 0 0.0000001

# A loopback recording holds the played signal at the card's delay (10 ms, 480 frames): arecord
# and aplay in two processes share the card's loopback and clock.
# An xrun (a loaded machine that starved either program: "overrun!!! (at least 2210 ms long)"
# seen) leaves a gap that no bit-exact check survives, and says so: the pair then runs again.
sox -n -r 48000 -c 2 -b 16 "$d/noise.wav" synth 1 whitenoise vol 0.5
for attempt in 1 2 3; do
    : >"$d/card20.log"
    arecord -q -D hw:20,0 -f S16_LE -r 48000 -c 2 -d 2 "$d/heard.wav" 2>"$d/heard.err" &
    recorder=$!
    sleep 0.3
    aplay -q -D hw:20,0 "$d/noise.wav" 2>"$d/noise.err"
    wait $recorder
    grep -q "overrun\|underrun" "$d/heard.err" "$d/noise.err" || break
    echo "an xrun on a loaded machine ($(cat "$d/heard.err" "$d/noise.err" | tr '\n' ' ')): once more"
done
check "arecord heard aplay ($(python3 "$RIG_HOME/../card/loopback_check.py" "$d/noise.wav" "$d/heard.wav" "$d/card20.log" 480 2>&1))" \
    python3 "$RIG_HOME/../card/loopback_check.py" "$d/noise.wav" "$d/heard.wav" "$d/card20.log" 480

# A stopped aplay: the card plays on, runs dry, and aplay reports the underrun when it runs
# again, then plays to the end.
underruns=$(grep -c "xrun playback underrun" "$d/card20.log" 2>/dev/null)
aplay --buffer-time=40000 --period-time=10000 -D hw:20,0 "$d/tone3.wav" 2>"$d/stopped.err" &
player=$!
sleep 1
kill -STOP $player
sleep 0.3
kill -CONT $player
wait $player
rc=$?
check "the stopped aplay ends well" [ "$rc" = 0 ]
check "the stopped aplay reports an underrun" grep -q "underrun!!!" "$d/stopped.err"
check "the card logged it" [ "$(grep -c "xrun playback underrun" "$d/card20.log")" -gt "$underruns" ]

echo "alsa-utils on the test card: $pass passed, $fail failed"
[ $fail = 0 ]
