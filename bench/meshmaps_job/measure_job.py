#!/usr/bin/env python3
"""Runs one `korrin meshmaps` job and prints one JSON line: the job's report, the admission's
estimate (need_mb of the "mm.decide" memory-trace line), and the job's measured peak above the
memory the process held when the job started (after the meshes were read).

The measurement: korrin writes its memory-trace lines (KORRIN_MEMTRACE) as the job goes; when the
"mm.start" line appears the process's peak resident size is reset (/proc/PID/clear_refs, "5") and
its resident size read as the base, so the peak of the report ("peak_private_mb", the resident
high-water mark at the end of the job) covers the job alone, not the reading of the meshes. The
report is taken after the writers, so the peak covers the BVH, the bake, the padding and the
writers.

Usage: measure_job.py <korrin> <korrin meshmaps options...>
"""
import json
import os
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return None


def main():
    with tempfile.NamedTemporaryFile("r", prefix="korrin-memtrace-", suffix=".txt") as trace:
        env = dict(os.environ, KORRIN_MEMTRACE=trace.name)
        start = time.monotonic()
        proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, text=True, env=env)
        base_kb, need_mb, cpu_at_start = None, None, None
        text = ""
        while proc.poll() is None and base_kb is None:
            text += trace.read()
            if "mm.start" in text:
                try:
                    with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
                        f.write("5")
                except OSError:
                    pass
                base_kb = status_kb(proc.pid, "VmRSS")
                cpu_at_start = cpu_seconds(proc.pid)
            else:
                time.sleep(0.001)
        out_text, _ = proc.communicate()
        wall = time.monotonic() - start
        text += trace.read()
    if proc.returncode != 0:
        sys.exit(f"measure_job: korrin failed (exit {proc.returncode})")
    for line in text.splitlines():
        if " mm.decide " in line:
            need_mb = int(line.split("need_mb=")[1].split()[0])
    report = json.loads(out_text)["meshmaps"]
    result = {"wall_seconds": wall, "need_mb": need_mb, "report": report}
    if base_kb is not None:
        result["base_mb"] = base_kb / 1024
        result["job_peak_mb"] = report["peak_private_mb"] - base_kb / 1024
    print(json.dumps(result))


if __name__ == "__main__":
    main()
