"""Reads the figures out of the text that the per-issue benchmarks of the other bench folders print.

parse(ident, text) yields dicts with figure, subject, metric, value and unit. A benchmark whose
text changed shape simply yields nothing; the report then shows its raw output instead.
"""

import re

NUMBER = r"(-?[0-9.]+(?:e[-+]?[0-9]+)?)"


def _num(pattern, text, flags=0):
    m = re.search(pattern, text, flags)
    return [float(g) for g in m.groups()] if m else None


def _record(figure, subject, metric, value, unit):
    return {"figure": figure, "subject": subject, "metric": metric, "value": value, "unit": unit}


def alsa_discovery(text):
    for m in re.finditer(r"^(0, real libasound|(\d+) fake)\s+(\d+)\s+(\d+)\s+" + NUMBER + r"\s+" + NUMBER + r"\s+"
                         + NUMBER, text, re.M):
        cards = "real" if m.group(2) is None else m.group(2)
        yield _record("alsa_refresh", "alsa_backend", "cpu_us_%s" % cards, float(m.group(5)), "us")
        yield _record("alsa_refresh", "alsa_backend", "cpu_p99_us_%s" % cards, float(m.group(7)), "us")


def alsa_dsp_handoff(text):
    v = _num(r"p50 " + NUMBER + r" p90 " + NUMBER + r" p99 " + NUMBER, text)
    if v:
        yield _record("dsp_lock", "alsa_backend", "handoff_p50", v[0], "us")
        yield _record("dsp_lock", "alsa_backend", "handoff_p99", v[2], "us")


def _cost_line(figure, subject, pattern, text, server=False):
    v = _num(pattern, text, re.M)
    if v:
        yield _record(figure, subject, "cpu", v[0], "ms/s")
        yield _record(figure, subject, "switches", v[1], "1/s")
        if server and len(v) > 2:
            yield _record(figure, subject, "server_cpu", v[2], "ms/s")


def alsa_duplex_cost(text):
    yield from _cost_line("alsa_duplex_cost", "alsa_backend",
                          r"^\s*alsa_backend.*CPU " + NUMBER + r" ms/s, context switches " + NUMBER, text)
    yield from _cost_line("alsa_duplex_cost", "aplay+arecord",
                          r"^\s*aplay \+ arecord.*CPU " + NUMBER + r" ms/s, context switches " + NUMBER, text)


def pulse_stream_cost(text):
    yield from _cost_line("pulse_stream_cost", "pulse_backend", r"^plug-in\s*:\s*" + NUMBER + r" ms CPU/s,\s*" + NUMBER
                          + r" context switches/s \(server\s*" + NUMBER, text, server=True)
    yield from _cost_line("pulse_stream_cost", "pacat+parec", r"^pacat \+ parec\s*:\s*" + NUMBER + r" ms CPU/s,\s*"
                          + NUMBER + r" context switches/s \(server\s*" + NUMBER, text, server=True)


def pulse_device_list(text):
    for label, metric in (("load-to-added-event", "load_to_event"), ("spawn-to-added-event", "spawn_to_event"),
                          ("initialize-to-enumerable", "initialize_to_enumerable")):
        v = _num(re.escape(label) + r"\s+n=\d+\s+p50 " + NUMBER + r" ms\s+p99 " + NUMBER, text)
        if v:
            yield _record("hotplug", "pulse_backend", metric + "_p50", v[0], "ms")
            yield _record("hotplug", "pulse_backend", metric + "_p99", v[1], "ms")


def pulse_echo_lag(text):
    v = _num(r"median " + NUMBER + r" ms\s+p1 " + NUMBER + r" ms\s+p99 " + NUMBER, text)
    if v:
        for metric, value in zip(("lag_p50", "lag_p1", "lag_p99"), v):
            yield _record("echo_lag_e2e", "pulse_backend", metric, value, "ms")
    d = _num(r"drift " + NUMBER + r" ms per minute", text)
    if d:
        yield _record("echo_lag_e2e", "pulse_backend", "drift", d[0], "ms/min")
    b = _num(r"(\d+) capture blocks \((\d+) without echo, (\d+) with an echo block", text)
    if b and b[0] > 0:
        yield _record("echo_lag_e2e", "pulse_backend", "full_echo_share", 100 * (b[0] - b[1] - b[2]) / b[0], "%")


PARSERS = {
    "alsa_discovery": alsa_discovery,
    "alsa_dsp_handoff": alsa_dsp_handoff,
    "alsa_duplex_cost": alsa_duplex_cost,
    "pulse_stream_cost": pulse_stream_cost,
    "pulse_device_list": pulse_device_list,
    "pulse_echo_lag": pulse_echo_lag,
}


def parse(ident, text):
    parser = PARSERS.get(ident)
    return list(parser(text)) if parser else []
