#!/usr/bin/env python3
"""Writes REPORT.md and its plots from the raw outputs of bench/run.

raw/ARCH/ID.REP/ holds stdout, stderr, rc, command and the CSV series of one run;
raw/ARCH/ID.missing marks a benchmark whose binary was not built. The "#kiv" result lines of
bench/perf are read directly; the text of the other folders' benchmarks is read by the
parsers in other_benches.py.
"""

import argparse
import csv
import datetime
import glob
import os
import platform
import re
import statistics
import subprocess

import other_benches
import svg_plot

OURS = ("alsa_backend", "pulse_backend")

# Figures in report order: id, title, what the numbers mean, the peers of each of ours.
FIGURES = [
    ("duplex_cost", "CPU time and context switches per audio-second, PulseAudio duplex with echo",
     "Stereo playback into rig_loop (tlength 30 ms), mono capture from rig_mic (fragsize 30 ms) and the "
     "echo stream on rig_loop.monitor (fragsize 30 ms). Client = the whole client process or processes; "
     "server = the private PulseAudio server over the same interval. libcubeb: one duplex stream at 30 ms "
     "latency (it has no echo stream).",
     {"pulse_backend": ["pacat+parec", "cubeb"]}),
    ("pulse_stream_cost", "CPU per audio-second, PulseAudio playback + capture without echo (bench/pulse)",
     "From bench/pulse/pulse_stream_cost_bench.", {"pulse_backend": ["pacat+parec"]}),
    ("alsa_duplex_cost", "CPU per audio-second, ALSA duplex through the rig's PCMs (bench/alsa)",
     "From bench/alsa/alsa_duplex_cost_bench: plughw:1,0 + plughw:1,1 against aplay + arecord on the same PCMs.",
     {"alsa_backend": ["aplay+arecord"]}),
    ("round_trip", "Round-trip latency and jitter (rig_loop into rig_mic)",
     "Time of the capture callback that delivered a chirp minus the time of the playback callback that "
     "supplied it; one chirp every 250 ms. libpulse: the same streams with the plug-in's buffer attributes, "
     "driven directly. offset_changes counts changes of the sample offset between the streams (glitches).",
     {"pulse_backend": ["libpulse"], "alsa_backend": []}),
    ("echo_lag", "Echo-reference lag",
     "Position of each chirp in the captured stream minus its position in the echo stream handed beside it "
     "(positive: the reference leads the microphone, as an echo canceller needs). drift: least-squares "
     "slope after the first 5 s. full_echo_share: capture blocks whose echo block has as many frames.",
     {}),
    ("echo_lag_e2e", "Echo lag end to end (bench/pulse_echo)", "From bench/pulse_echo/pulse_echo_lag_bench.", {}),
    ("dsp_lock", "DSP lock: ALSA hand-off, PulseAudio deferred-request service",
     "ALSA (bench/alsa): unlockDSP to the playback callback of the device thread that waited. PulseAudio: "
     "duration of unlockDSP while duplex streams with echo run, after the host opened and started (or "
     "stopped and closed) a further playback device under the lock: the data requests queued while those "
     "operations waited for the server are served inside it. Only unlocks that served requests count.", {}),
    ("hotplug", "Hot-plug event latency",
     "PulseAudio (bench/pulse_device_list): module load answered to the added event (negative when the "
     "event came before pactl was reaped: the server sends both at once), and from the spawn of pactl, "
     "its start-up included, to the event. ALSA: the fake card "
     "list changed (libasound shim) to the added event; the watcher looks every 2 s.", {}),
    ("scale", "Scale: duplex pairs in one backend object",
     "N playback + N capture devices (capture associated with its playback) in one backend object. "
     "cpu_per_stream: client CPU per stream per audio-second. underflows: underflow reports (PulseAudio) "
     "logged; capture_deficit: share of the expected capture frames that did not arrive.", {}),
    ("enumeration", "Enumeration with 1, 32 and 128 sinks",
     "enumDevices(playback) on a server with exactly N sinks; libpulse: one pa_context_get_sink_info_list "
     "round trip on the same server.", {"pulse_backend": ["libpulse"]}),
    ("alsa_refresh", "ALSA device-list refresh cost (bench/alsa_discovery)",
     "CPU of one discovery of both directions with N fake cards.", {}),
]
FIGURE_IDS = [f[0] for f in FIGURES]

# The summary table: (label, figure, metric, ours, peer or None).
SUMMARY = [
    ("Pulse duplex+echo client CPU vs pacat+parec+parec", "duplex_cost", "client_cpu", "pulse_backend", "pacat+parec"),
    ("Pulse duplex+echo client ctx switches vs pacat+parec+parec", "duplex_cost", "client_switches", "pulse_backend", "pacat+parec"),
    ("Pulse duplex+echo client CPU vs libcubeb duplex", "duplex_cost", "client_cpu", "pulse_backend", "cubeb"),
    ("Pulse duplex+echo client ctx switches vs libcubeb duplex", "duplex_cost", "client_switches", "pulse_backend", "cubeb"),
    ("Pulse duplex+echo server CPU vs pacat+parec+parec", "duplex_cost", "server_cpu", "pulse_backend", "pacat+parec"),
    ("Pulse play+capture CPU vs pacat+parec (bench/pulse)", "pulse_stream_cost", "cpu", "pulse_backend", "pacat+parec"),
    ("ALSA duplex CPU vs aplay+arecord (bench/alsa)", "alsa_duplex_cost", "cpu", "alsa_backend", "aplay+arecord"),
    ("ALSA duplex ctx switches vs aplay+arecord (bench/alsa)", "alsa_duplex_cost", "switches", "alsa_backend", "aplay+arecord"),
    ("Pulse round trip p50 vs libpulse", "round_trip", "latency_p50", "pulse_backend", "libpulse"),
    ("Pulse round-trip jitter (sd) vs libpulse", "round_trip", "jitter_sd", "pulse_backend", "libpulse"),
    ("ALSA round trip p50", "round_trip", "latency_p50", "alsa_backend", None),
    ("Pulse echo lag p50", "echo_lag", "lag_p50", "pulse_backend", None),
    ("Pulse echo lag p1 / p99", "echo_lag", "lag_p1", "pulse_backend", None),
    ("", "echo_lag", "lag_p99", "pulse_backend", None),
    ("Pulse echo drift", "echo_lag", "drift", "pulse_backend", None),
    ("Pulse full echo blocks", "echo_lag", "full_echo_share", "pulse_backend", None),
    ("ALSA echo lag p50", "echo_lag", "lag_p50", "alsa_backend", None),
    ("ALSA echo drift", "echo_lag", "drift", "alsa_backend", None),
    ("ALSA full echo blocks", "echo_lag", "full_echo_share", "alsa_backend", None),
    ("ALSA DSP-lock hand-off p50", "dsp_lock", "handoff_p50", "alsa_backend", None),
    ("ALSA DSP-lock hand-off p99", "dsp_lock", "handoff_p99", "alsa_backend", None),
    ("Pulse deferred service p50", "dsp_lock", "service_p50", "pulse_backend", None),
    ("Pulse deferred service p99", "dsp_lock", "service_p99", "pulse_backend", None),
    ("Pulse hot-plug load-to-event p50", "hotplug", "load_to_event_p50", "pulse_backend", None),
    ("Pulse hot-plug pactl-spawn-to-event p50", "hotplug", "spawn_to_event_p50", "pulse_backend", None),
    ("ALSA hot-plug change-to-event p50", "hotplug", "change_to_event_p50", "alsa_backend", None),
    ("Pulse 16 pairs CPU per stream", "scale", "cpu_per_stream_16", "pulse_backend", None),
    ("ALSA 16 pairs CPU per stream", "scale", "cpu_per_stream_16", "alsa_backend", None),
    ("Pulse enumeration, 128 sinks", "enumeration", "enum_p50_128", "pulse_backend", "libpulse"),
    ("ALSA refresh, 32 fake cards", "alsa_refresh", "cpu_us_32", "alsa_backend", None),
]

KIV_LINE = re.compile(r"^#kiv figure=(\S+) subject=(\S+) metric=(\S+) value=(\S+) unit=(\S*)$")


class Results:
    def __init__(self):
        self.values = {}     # (figure, arch, subject, metric) -> [value per run]
        self.units = {}      # (figure, metric) -> unit
        self.runs = []       # (arch, id, rep, rc, seconds, command)
        self.missing = []    # (arch, id, binary)
        self.unparsed = []   # (arch, id, rep, text)
        self.micro = {}      # (arch, name) -> {"median": ns, "stddev": ns, "items": items/s}
        self.ended = {}      # (figure, arch) -> [end time of each run that gave the figure]

    def add(self, figure, arch, subject, metric, value, unit, ended=None):
        self.values.setdefault((figure, arch, subject, metric), []).append(value)
        self.units[(figure, metric)] = unit
        if ended is not None:
            self.ended.setdefault((figure, arch), []).append(ended)

    def get(self, figure, arch, subject, metric):
        return self.values.get((figure, arch, subject, metric), [])

    def subjects(self, figure):
        return sorted({k[2] for k in self.values if k[0] == figure})

    def metrics(self, figure):
        seen = []
        for k in self.values:
            if k[0] == figure and k[3] not in seen:
                seen.append(k[3])
        return seen


def read_micro(results, arch, path):
    import json
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return False
    for b in data.get("benchmarks", []):
        name = b.get("run_name") or b.get("name")
        entry = results.micro.setdefault((arch, name), {})
        aggregate = b.get("aggregate_name")
        if aggregate in ("median", "stddev", "mean"):
            entry[aggregate] = b.get("real_time")
            if aggregate == "median" and "items_per_second" in b:
                entry["items"] = b["items_per_second"]
        elif aggregate is None:
            entry.setdefault("median", b.get("real_time"))
            entry.setdefault("items", b.get("items_per_second"))
    return True


def load(raw, archs):
    results = Results()
    for arch in archs:
        for missing in sorted(glob.glob(os.path.join(raw, arch, "*.missing"))):
            results.missing.append((arch, os.path.basename(missing)[:-8], open(missing).read().strip()))
        for run in sorted(glob.glob(os.path.join(raw, arch, "*.*"))):
            if not os.path.isdir(run):
                continue
            ident, rep = os.path.basename(run).rsplit(".", 1)
            stdout = open(os.path.join(run, "stdout"), errors="replace").read()
            rc = open(os.path.join(run, "rc")).read().strip() if os.path.exists(os.path.join(run, "rc")) else "?"
            command = open(os.path.join(run, "command")).read().strip() if os.path.exists(os.path.join(run, "command")) else ""
            results.runs.append((arch, ident, rep, rc, command))
            rc_path = os.path.join(run, "rc")
            ended = os.path.getmtime(rc_path) if os.path.exists(rc_path) else None
            found = False
            if ident.startswith("micro_"):
                found = read_micro(results, arch, os.path.join(run, "stdout"))
            for line in stdout.splitlines():
                m = KIV_LINE.match(line.strip())
                if m:
                    figure, subject, metric, value, unit = m.groups()
                    results.add(figure, arch, subject, metric, float(value), unit, ended)
                    found = True
            for record in other_benches.parse(ident, stdout):
                found = True
                results.add(arch=arch, ended=ended, **record)
            if not found:
                results.unparsed.append((arch, ident, rep, stdout[-3000:] + open(os.path.join(run, "stderr"), errors="replace").read()[-1500:]))
    return results


def cell(values, unit=""):
    if not values:
        return "n/a"
    median = statistics.median(values)
    text = fmt(median)
    if len(values) > 1:
        text += " (%s–%s)" % (fmt(min(values)), fmt(max(values)))
    return text


def fmt(value):
    if abs(value) < 1e-9:
        return "0"
    if abs(value) >= 100:
        return "%.0f" % value
    if abs(value) >= 10:
        return "%.1f" % value
    if abs(value) >= 0.1:
        return "%.2f" % value
    return "%.3g" % value


def ratio(ours, peer):
    if not ours or not peer or statistics.median(peer) == 0:
        return "n/a"
    return fmt(statistics.median(ours) / statistics.median(peer))


def figure_table(results, figure, peers, archs):
    lines = []
    subjects = results.subjects(figure)
    if not subjects:
        return ["Not available in this run (the benchmark was not built or printed nothing readable)."]
    ours = [s for s in subjects if s in OURS] or subjects
    paired = any(peers.get(s) for s in ours)
    if paired:
        head = "| metric | unit | ours | peer |" + "".join(" %s ours | %s peer | %s ratio |" % (a, a, a) for a in archs)
        lines += [head, "|" + "---|" * (4 + 3 * len(archs))]
    else:
        head = "| metric | unit | subject |" + "".join(" %s |" % a for a in archs)
        lines += [head, "|" + "---|" * (3 + len(archs))]
    for metric in results.metrics(figure):
        unit = results.units.get((figure, metric), "")
        for subject in ours:
            if not any(results.get(figure, a, subject, metric) for a in archs):
                continue
            if paired:
                for peer in peers.get(subject) or [None]:
                    row = "| %s | %s | %s | %s |" % (metric, unit, subject, peer or "—")
                    for a in archs:
                        o = results.get(figure, a, subject, metric)
                        p = results.get(figure, a, peer, metric) if peer else []
                        row += " %s | %s | %s |" % (cell(o), cell(p) if peer else "—", ratio(o, p) if peer else "—")
                    lines.append(row)
            else:
                lines.append("| %s | %s | %s |" % (metric, unit, subject)
                             + "".join(" %s |" % cell(results.get(figure, a, subject, metric)) for a in archs))
    return lines


def summary_table(results, archs):
    lines = ["| figure | unit | " + " | ".join("%s ours | %s peer | %s ratio" % (a, a, a) for a in archs) + " |",
             "|" + "---|" * (2 + 3 * len(archs))]
    for label, figure, metric, ours, peer in SUMMARY:
        unit = results.units.get((figure, metric), "")
        row = "| %s%s | %s |" % (label, (" (%s)" % metric) if not label else "", unit)
        for a in archs:
            o = results.get(figure, a, ours, metric)
            p = results.get(figure, a, peer, metric) if peer else []
            row += " %s | %s | %s |" % (cell(o), (cell(p) + " " + peer) if peer else "—", ratio(o, p) if peer else "—")
        lines.append(row)
    return lines


def read_series(raw, arch, ident, name):
    """All repetitions' rows of one series: list of (rep, xs, ys)."""
    out = []
    for path in sorted(glob.glob(os.path.join(raw, arch, ident + ".*", name + ".csv"))):
        rep = os.path.basename(os.path.dirname(path)).rsplit(".", 1)[1]
        xs, ys = [], []
        with open(path) as f:
            for row in csv.reader(f):
                try:
                    xs.append(float(row[0]))
                    ys.append(float(row[1]))
                except (ValueError, IndexError):
                    pass
        out.append((rep, xs, ys))
    return out


def plots(raw, out, archs):
    made = []
    for subject, ident in (("pulse_backend", "loopback_pulse"), ("alsa_backend", "loopback_alsa")):
        series = []
        for a in archs:
            for rep, xs, ys in read_series(raw, a, ident, "echo_lag_" + subject):
                series.append(("%s run %s" % (a, rep), xs, ys))
        name = "echo_lag_%s.svg" % subject
        if svg_plot.line_plot(os.path.join(out, name), "Echo-reference lag over time, %s" % subject,
                              "time (s)", "lag (ms)", series):
            made.append((name, "Echo-reference lag over time, %s, every run" % subject))
    for a in archs:
        samples = []
        for subject, ident in (("pulse_backend", "loopback_pulse"), ("libpulse", "loopback_libpulse"),
                               ("alsa_backend", "loopback_alsa")):
            values = [y for _, _, ys in read_series(raw, a, ident, "round_trip_" + subject) for y in ys]
            samples.append((subject, values))
        name = "round_trip_%s.svg" % a
        if svg_plot.cdf_plot(os.path.join(out, name), "Round-trip latency distribution, %s" % a,
                             "latency (ms)", samples):
            made.append((name, "Round-trip latency distribution (all runs pooled), %s" % a))
        samples = [("pulse_backend unlockDSP", [y for _, _, ys in read_series(raw, a, "pulse_deferred", "deferred_service") for y in ys])]
        name = "deferred_service_%s.svg" % a
        if svg_plot.cdf_plot(os.path.join(out, name), "Pulse deferred-request service, %s" % a, "duration (µs)", samples):
            made.append((name, "PulseAudio deferred-request service distribution, %s" % a))
    return made


def micro_table(results, archs):
    names = sorted({k[1] for k in results.micro})
    if not names:
        return ["Not available in this run."]
    lines = ["| benchmark |" + "".join(" %s median ns (sd) | %s Mframes/s |" % (a, a) for a in archs),
             "|" + "---|" * (1 + 2 * len(archs))]
    for n in names:
        row = "| %s |" % n
        for a in archs:
            e = results.micro.get((a, n), {})
            if e.get("median") is None:
                row += " n/a | n/a |"
                continue
            row += " %s (%s) | %s |" % (fmt(e["median"]), fmt(e.get("stddev") or 0),
                                         fmt(e["items"] / 1e6) if e.get("items") else "n/a")
        lines.append(row)
    return lines


def machine():
    cpu = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return "%s, %d CPUs online, %s" % (cpu, os.cpu_count() or 0, platform.platform())


def load_samples(raw):
    samples = []
    try:
        for line in open(os.path.join(raw, "load.txt")):
            parts = line.split()
            if len(parts) >= 4:
                samples.append((float(parts[0]), float(parts[1])))
    except (OSError, ValueError):
        pass
    return samples


def figure_load(results, samples, figure, archs):
    """The 1-minute load average at the end of each run that gave FIGURE, per architecture."""
    if not samples:
        return None
    parts = []
    for a in archs:
        ends = results.ended.get((figure, a), [])
        if not ends:
            continue
        loads = [min(samples, key=lambda s: abs(s[0] - t))[1] for t in ends]
        parts.append("%s %s–%s" % (a, fmt(min(loads)), fmt(max(loads))))
    return ", ".join(parts) if parts else None


def load_summary(raw):
    """The machine's load during the run, from the samples bench/run took (raw/load.txt)."""
    samples = []
    try:
        for line in open(os.path.join(raw, "load.txt")):
            parts = line.split()
            if len(parts) >= 4:
                samples.append((float(parts[0]), float(parts[1]), parts[4] if len(parts) > 4 else ""))
    except (OSError, ValueError):
        pass
    if not samples:
        return "not sampled"
    loads = [s[1] for s in samples]
    minutes = (samples[-1][0] - samples[0][0]) / 60
    return ("1-minute load average over the %.0f minutes of the run: median %s, min %s, max %s (%d samples, "
            "every 15 s). The run itself adds about 1 to 2 (one benchmark at a time, with its private "
            "server); the rest is other work on the machine" % (minutes, fmt(statistics.median(loads)), fmt(min(loads)), fmt(max(loads)),
                                 len(samples)))


def tree(raw, root):
    """The commit the run was built from (raw/tree.txt, written by bench/run at its start), else HEAD now."""
    try:
        text = open(os.path.join(raw, "tree.txt")).read().strip()
        if text:
            return text
    except OSError:
        pass
    return git_head(root) + " (HEAD when the report was written)"


def git_head(root):
    try:
        return subprocess.run(["git", "-C", root, "log", "-1", "--format=%h %s"], capture_output=True,
                              text=True).stdout.strip()
    except OSError:
        return "?"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--raw", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--mode", default="full")
    parser.add_argument("--reps", default="?")
    parser.add_argument("--archs", default="x86_64 i386")
    args = parser.parse_args()
    archs = args.archs.split()
    results = load(args.raw, archs)
    made = plots(args.raw, args.out, archs)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

    doc = ["# Performance report: alsa_backend and pulse_backend beside their peers", "",
           "Written by `bench/run` (%s mode, %s repetitions of every figure) on %s." %
           (args.mode, args.reps, datetime.datetime.now().strftime("%Y-%m-%d %H:%M")),
           "", "- Machine: %s" % machine(), "- Load: %s." % load_summary(args.raw), "- Tree: %s" % tree(args.raw, root),
           "- Sound: a private PulseAudio server per run (tests/rig), no sound hardware; the ALSA PCMs are "
           "the rig's pulse-plugin PCMs (plughw:1,0 plays into rig_loop, plughw:1,1 records rig_mic).",
           "- Cells: median over the repetitions, with (min–max) across them. Ratio: ours / peer of the medians "
           "(above 1: we cost more or take longer).", "- pacat, parec, aplay and arecord exist only as 64-bit programs: "
           "in the i386 columns their figures are those of the 64-bit tools on the same server and PCMs (aplay "
           "and arecord run with the 64-bit ALSA plug-in directory), beside our 32-bit build.", "", "## Summary", ""]
    doc += summary_table(results, archs)
    samples = load_samples(args.raw)
    for ident, title, note, peers in FIGURES:
        doc += ["", "## %s" % title, "", note]
        machine_load = figure_load(results, samples, ident, archs)
        if machine_load:
            doc += ["", "Machine load (1-minute average at the end of each of its runs): %s." % machine_load]
        doc += [""]
        doc += figure_table(results, ident, peers, archs)
    doc += ["", "## Microbenchmarks (Google Benchmark)", "",
            "Hot pure functions, linked from alsa_impl and pa_impl (one binary each). Median real time per "
            "call over the repetitions, its standard deviation, and frames processed per second.", ""]
    doc += micro_table(results, archs)
    if made:
        doc += ["", "## Plots", ""]
        for name, caption in made:
            doc += ["%s:" % caption, "", "![%s](%s)" % (caption, name), ""]
    findings = os.path.join(os.path.dirname(os.path.abspath(__file__)), "findings.md")
    if os.path.exists(findings):
        doc += ["", open(findings).read().strip()]
    doc += ["", "## Runs", ""]
    failed = [r for r in results.runs if r[3] != "0"]
    doc.append("%d runs, %d with a non-zero exit code." % (len(results.runs), len(failed)))
    for arch, ident, rep, rc, command in failed:
        doc.append("- %s %s run %s: exit code %s (`%s`)" % (arch, ident, rep, rc, command))
    if results.missing:
        doc += ["", "Not available (not built in this tree):", ""]
        for arch, ident, binary in results.missing:
            doc.append("- %s %s: %s" % (arch, ident, binary))
    if results.unparsed:
        doc += ["", "Output that gave no figure:", ""]
        for arch, ident, rep, text in results.unparsed[:12]:
            doc += ["%s %s run %s:" % (arch, ident, rep), "", "```", text.strip()[-1500:], "```", ""]
    with open(os.path.join(args.out, "REPORT.md"), "w") as f:
        f.write("\n".join(doc) + "\n")


if __name__ == "__main__":
    main()
