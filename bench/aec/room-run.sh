#!/bin/bash
# One recorded run in a room on its own private sound server:
#   room-run.sh ARCH SERVER KIVHOST PLUGIN OUTDIR [options]
#   ARCH 64|32, SERVER pulseaudio|pipewire, KIVHOST the kivhost of ARCH, PLUGIN its .so.
#   --path-ms N        the acoustic path's delay (default 20)
#   --seconds N        length of the run (default 60)
#   --near WAV         a near-end talker playing straight into the room from the start
#   --stall-at "T..."  a 200 ms SIGSTOP of the server at each of these seconds
#   --hold-lock-at T   the host holds the DSP lock 100 ms at T s (a playback underflow)
#   --devices P C      playback and capture ids instead of the room's (AEC_ALSA_EXTRA_CONFIG names
#                      an ALSA configuration loaded last, for PCMs such as two-clock test cards)
# The room: stereo sink `far` (the loudspeaker), mono null sink `room`, a loopback
# far.monitor -> room at the path's delay without rate adaptation and at -6 dB, and `mic`, a
# mono remap of room.monitor. Writes OUTDIR/run-*.wav, run.csv, run-log.txt (kivhost aec),
# OUTDIR/oracle.wav (far.monitor recorded beside the run), kivhost.out/.err and room.txt.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -ge 5 ] || { echo "usage: room-run.sh ARCH SERVER KIVHOST PLUGIN OUTDIR [options]" >&2; exit 2; }
arch=$1 server=$2 kivhost=$3 plugin=$4 out=$5; shift 5
path_ms=20 seconds=60 near="" stalls="" hold="" devices=""
while [ $# -gt 0 ]; do
    case $1 in
        --path-ms) path_ms=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --near) near=$2; shift 2 ;;
        --stall-at) stalls=$2; shift 2 ;;
        --hold-lock-at) hold=$2; shift 2 ;;
        --devices) devices="$2 $3"; shift 3 ;;
        *) echo "room-run.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
mkdir -p "$out" || exit 1
rig=$(mktemp -d /tmp/ka.XXXXXX) || exit 1
pids=()
cleanup() {
    # Only the jobs still running: a pid of one that ended (paplay at the end of its file, the
    # stall loop after its last stall) may belong to another process by now, as the tests
    # beside a run start threads by the thousand.
    for p in $(jobs -pr); do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    type rig_stop >/dev/null 2>&1 && rig_stop
    rm -rf "$rig"
}
trap cleanup EXIT
export RIG_SERVER=$server
# shellcheck source=../../tests/rig/rig-env.sh
. "$root/tests/rig/rig-env.sh" "$rig" "$arch" || { echo "room-run.sh: no private $server server" >&2; exit 1; }
export ALSA_CONFIG_PATH="$ALSA_CONFIG_PATH:$here/room-alsa.conf${AEC_ALSA_EXTRA_CONFIG:+:$AEC_ALSA_EXTRA_CONFIG}"

load() { pactl load-module "$@" || { echo "room-run.sh: pactl load-module $* failed" >&2; exit 1; }; }
# The sink input a module owns, once it appears.
module_input() {
    local found
    for _ in $(seq 50); do
        found=$(pactl list sink-inputs | awk -v m="$1" '/^Sink Input #/ {i=substr($3,2)} /Owner Module:/ && $3==m {print i}')
        [ -n "$found" ] && { echo "$found"; return 0; }
        sleep 0.1
    done
    return 1
}
load module-null-sink sink_name=room rate=48000 channels=1 channel_map=mono \
    sink_properties=device.description=Room >/dev/null
if [ "$server" = pulseaudio ]; then
    # One clock for the loudspeaker and the microphone, as on one sound card. Two null sinks of
    # PulseAudio keep time against the monotonic clock each to within some tens of ppm, and not
    # the same tens (their floors of arrival parted by 35-60 ppm in 60 s runs), while the
    # loopback between them, which passes frame for frame, ties the room's frames to the
    # loudspeaker's: the echo then keeps its place among the frames while the clocks say it
    # drifts, which no acoustic path does. So `far` is a sink on `room`'s clock, whose own
    # audio reaches `room` muted; the loopback is the only way its sound gets there.
    speaker=$(load module-remap-sink sink_name=far master=room channels=2 channel_map=front-left,front-right \
        remix=yes sink_properties=device.description=Room_Far)
    direct=$(module_input "$speaker") && pactl set-sink-input-mute "$direct" 1 ||
        { echo "room-run.sh: the loudspeaker's own sink input on the room did not appear" >&2; exit 1; }
else
    # PipeWire's graph runs every node on one driver's clock already.
    load module-null-sink sink_name=far rate=48000 channels=2 channel_map=front-left,front-right \
        sink_properties=device.description=Room_Far >/dev/null
fi
# The acoustic path at about -6 dB: the loopback and its own sink input, found by its owner
# module.
room_path() {
    path=$(load module-loopback source=far.monitor sink=room latency_msec="$path_ms" adjust_time=0 \
        source_dont_move=true sink_dont_move=true)
    input=$(module_input "$path") || { echo "room-run.sh: the loopback's sink input did not appear" >&2; exit 1; }
    pactl set-sink-input-volume "$input" -6dB || exit 1
}
room_path
load module-remap-source master=room.monitor source_name=mic channels=1 channel_map=mono master_channel_map=mono \
    source_properties=device.description=Room_Mic >/dev/null
if [ "$server" = pulseaudio ]; then
    # An idle null sink renders 2 s ahead; a suspend and resume drops what it rendered before
    # the room's streams set their latency (`far` renders when `room` does).
    pactl suspend-sink room 1; pactl suspend-sink room 0
fi
{ echo "server $server arch $arch path ${path_ms} ms loopback module $path sink input $input"
  pactl list sink-inputs | grep -E "Sink Input #|Volume:|Owner Module" ; } >"$out/room.txt" 2>&1

parec -d far.monitor --rate=48000 --channels=2 --format=s16le --latency-msec=100 --file-format=wav "$out/oracle.wav" &
pids+=($!)
if [ -n "$near" ]; then
    paplay -d room "$near" &
    pids+=($!)
fi
server_pids=$RIG_PULSE_PID
[ "$server" = pipewire ] && server_pids="$RIG_PIPEWIRE_PID $RIG_PULSE_PID"
if [ -n "$stalls" ]; then
    ( start=$(date +%s.%N)
      for t in $stalls; do
          now=$(date +%s.%N)
          sleep "$(echo "$start + $t - $now" | bc -l | sed 's/^-.*/0/')"
          # shellcheck disable=SC2086
          kill -STOP $server_pids; sleep 0.2; kill -CONT $server_pids
          echo "stalled the server 200 ms at $t s" >>"$out/room.txt"
          if [ "$server" = pulseaudio ]; then
              # PulseAudio's loopback keeps the 200 ms that piled up in the stall as latency of
              # its own (with adjust_time=0 it never gives it back), which puts the room's echo
              # past a canceller's tail; a room's acoustics do not re-buffer, so the path is
              # set up again, as it was, once the server has caught up.
              sleep 0.5
              pactl unload-module "$path"
              room_path
              echo "set the room's path up again (loopback module $path)" >>"$out/room.txt"
          fi
      done ) &
    pids+=($!)
fi
args=(aec --backend "$plugin" -d "$seconds" --prefix "$out/run" --no-score)
if [ -n "$devices" ]; then
    # shellcheck disable=SC2086
    set -- $devices
    args+=(--playback "$1" --capture "$2")
elif [ "$(basename "$plugin")" = alsa_backend.so ]; then
    args+=(--playback aec_far --capture aec_mic)
else
    args+=(--playback far --capture mic)
fi
[ -n "$hold" ] && args+=(--hold-lock-at "$hold")
"$kivhost" "${args[@]}" >"$out/kivhost.out" 2>"$out/kivhost.err"
rc=$?
sleep 0.3   # the oracle's last frames
kill -INT "${pids[0]}" 2>/dev/null
exit $rc
