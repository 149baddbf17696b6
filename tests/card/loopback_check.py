#!/usr/bin/env python3
"""Checks that a recording on a test card holds what another process played on it, at the
card's loopback delay: loopback_check.py PLAYED.wav RECORDED.wav CARD.log DELAY_FRAMES

The card's log says at which card frame each stream started ("start playback at card frame N");
played frame k was on the air at card frame P + k and is heard at P + k + DELAY, which is
recorded frame P + k + DELAY - C. Prints what it found; exits 1 unless every played frame is
in the recording there, bit for bit (gain 1)."""
import sys
import wave


def frames(path):
    with wave.open(path) as w:
        return w.getnchannels(), w.readframes(w.getnframes())


def main():
    played_path, recorded_path, log_path, delay = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    starts = {"playback": [], "capture": []}
    for line in open(log_path):
        words = line.split()
        if len(words) >= 6 and words[1] == "start" and words[3:5] == ["at", "card"]:
            starts[words[2]].append(int(words[-1]))
    if len(starts["playback"]) != 1 or len(starts["capture"]) != 1:
        print("expected one playback and one capture start in the log, got", starts)
        return 1
    channels, played = frames(played_path)
    recorded_channels, recorded = frames(recorded_path)
    if channels != recorded_channels:
        print("channel counts differ")
        return 1
    size = 2 * channels
    offset = starts["playback"][0] + delay - starts["capture"][0]
    count = len(played) // size
    if offset < 0 or (offset + count) * size > len(recorded):
        print(f"the played frames would lie at {offset}..{offset + count}, outside the recording "
              f"of {len(recorded) // size} frames")
        return 1
    mismatched = sum(1 for k in range(count)
                     if played[k * size:(k + 1) * size] != recorded[(offset + k) * size:(offset + k + 1) * size])
    silent_before = all(b == 0 for b in recorded[:offset * size])
    print(f"{count} played frames at recorded frame {offset}: {mismatched} differ; "
          f"silence before them: {silent_before}")
    return 0 if mismatched == 0 and silent_before else 1


if __name__ == "__main__":
    sys.exit(main())
