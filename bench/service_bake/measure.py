#!/usr/bin/env python3
"""Five Normal bakes of one low/high pair through one `korrin serve` (the meshes loaded once with
mesh.load_file), then the same five bakes as separate `korrin` commands. Prints each bake's wall
seconds split into prepare, BVH, bake and write, the scene cache's answer for each service bake,
and the ratio of the service's second to fifth bakes to the commands' mean, in wall seconds and in
CPU seconds (the process's user + system time, which other work on the machine disturbs less).

`korrin serve` lowers its own priority (nice 10), so the commands run at the same niceness, and
both get the same --threads (all cores unless the options say otherwise).

prepare is everything outside the other three: reading the meshes (commands only), the low
mesh's preparation, queueing and the summary. bvh is the scene's build; bake is the set-up, the
traced tiles and the padding; write is the map file's encoding and write.

Usage: measure.py <korrin> <low.obj> <high.obj> <size> <map path> [korrin options...]
"""
import json
import os
import resource
import subprocess
import sys
import time

ROUNDS = 5
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def split(wall, seconds):
    bvh = seconds.get("bvh", 0.0)
    bake = seconds.get("setup", 0.0) + seconds.get("trace", 0.0) + seconds.get("padding", 0.0)
    write = seconds.get("write", 0.0)
    return {"wall": wall, "prepare": max(0.0, wall - bvh - bake - write), "bvh": bvh, "bake": bake, "write": write}


class Service:
    def __init__(self, korrin):
        self.proc = subprocess.Popen([korrin, "serve", "--parent-pid", str(os.getpid())], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()

    def reply(self, request):
        self.send(request)
        for line in self.proc.stdout:
            message = json.loads(line)
            if message.get("id") == request["id"]:
                return message
        sys.exit("measure: the service ended")

    def final_event(self, job):
        for line in self.proc.stdout:
            message = json.loads(line)
            if message.get("job") == job and message.get("event") in ("done", "error", "cancelled"):
                return message
        sys.exit("measure: the service ended")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def main():
    korrin, low, high, size, out = sys.argv[1:6]
    extra = sys.argv[6:]
    settings = ["--size", size] + extra
    if "--threads" not in extra:
        settings += ["--threads", str(os.cpu_count())]

    service = Service(korrin)
    start = time.monotonic()
    for key, path in (("low", low), ("high", high)):
        loaded = service.reply({"id": 1, "op": "mesh.load_file", "key": key, "path": path})
        if not loaded.get("ok"):
            sys.exit(f"measure: {loaded}")
    load_seconds = time.monotonic() - start
    served = []
    for job in range(ROUNDS):
        start, cpu_start = time.monotonic(), cpu_seconds(service.proc.pid)
        queued = service.reply({"id": 10 + job, "op": "bake", "low": ["low"], "high": ["high"], "settings": settings,
                                "outputs": {"normal": out}})
        if not queued.get("ok"):
            sys.exit(f"measure: {queued}")
        done = service.final_event(10 + job)
        wall = time.monotonic() - start
        if done["event"] != "done":
            sys.exit(f"measure: {done}")
        row = split(wall, done["seconds"])
        row["cpu"] = cpu_seconds(service.proc.pid) - cpu_start
        row["cache"] = done["cache"]
        served.append(row)
    service.close()

    commands = []
    for _ in range(ROUNDS):
        start, cpu_start = time.monotonic(), children_cpu()
        proc = subprocess.Popen(["nice", "-n", "10", korrin, "--low", low, "--high", high, "--out-normal", out] +
                                settings, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stdout, stderr = proc.communicate()
        wall = time.monotonic() - start
        if proc.returncode != 0:
            sys.exit(f"measure: korrin failed: {stderr}")
        summary = json.loads([line for line in stdout.splitlines() if line.startswith("{")][-1])
        row = split(wall, summary["seconds"])
        row["cpu"] = children_cpu() - cpu_start
        commands.append(row)

    def show(name, rows):
        print(f"{name}:")
        for i, r in enumerate(rows, 1):
            cache = f"  scene {r['cache']['scene']}, low {r['cache']['low']}" if "cache" in r else ""
            print(f"  bake {i}: {r['wall']:7.2f} s = prepare {r['prepare']:6.2f} + bvh {r['bvh']:6.2f}"
                  f" + bake {r['bake']:6.2f} + write {r['write']:6.2f}; cpu {r['cpu']:7.2f} s{cache}")

    print(f"service: meshes loaded once in {load_seconds:.2f} s")
    show("service", served)
    show("korrin commands", commands)
    def mean(rows, field):
        return sum(r[field] for r in rows) / len(rows)

    rebuilt = sum(1 for r in served[1:] if r["cache"]["scene"] != "hit" or r["bvh"] > 0)
    for field, name in (("wall", "wall"), ("cpu", "CPU")):
        repeat, command = mean(served[1:], field), mean(commands, field)
        print(f"{name}: service bakes 2-{ROUNDS} mean {repeat:.2f} s, commands mean {command:.2f} s, "
              f"ratio {repeat / command:.2f}x (target <= 0.6x)")
    print(f"scenes built on repeats: {rebuilt} (target 0)")


main()
