#!/usr/bin/env python3
"""Runs one korrin bake with --progress 1 and prints one JSON line: the bake's summary, its peak
resident memory (the child's ru_maxrss) and the wall and CPU seconds from the "bake" event to
the "padding" phase event (the low-mesh preparation, the map set-up and the tile bake), so that the figures of a
loaded machine can be read as CPU per ray and as the number of cores the bake really got.

Usage: measure_bake.py <korrin> <korrin options...>
"""
import json
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    except (OSError, IndexError, ValueError):
        return None


def main():
    cmd = sys.argv[1:] + ["--progress", "1"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    marks, summary = {}, None
    for line in proc.stdout:
        # One region line per finished tile: skipped at once, since a slow reader fills the pipe
        # and korrin's writer then holds up the tiles waiting to report.
        if not line.startswith("{") or '"region"' in line:
            continue
        now, cpu = time.monotonic(), cpu_seconds(proc.pid)
        event = json.loads(line)
        if event.get("event") == "bake":
            marks["bake"] = (now, cpu)
        elif event.get("event") == "phase" and event.get("phase") == "padding":
            marks["padding"] = (now, cpu)
        elif "korrin" in event:
            summary = event
    _, status, usage = os.wait4(proc.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0 or summary is None:
        sys.exit(f"measure_bake: korrin failed (exit {code})")
    out = {"peak_rss_kb": usage.ru_maxrss, "summary": summary}
    if "bake" in marks and "padding" in marks and None not in (marks["bake"][1], marks["padding"][1]):
        out["bake_wall_seconds"] = marks["padding"][0] - marks["bake"][0]
        out["bake_cpu_seconds"] = marks["padding"][1] - marks["bake"][1]
    print(json.dumps(out))


main()
