#!/usr/bin/env python3
"""Five AO bakes of one low/high pair through one `korrin serve` (the meshes sent once), then the
same five as separate `korrin meshmaps` commands, both on every core. Prints each bake's seconds and the ratio of the
service's second to fifth bakes to the commands' mean.

Usage: measure.py <korrin> <low.obj> <high.obj> <maps folder> [size, 2048] [AO rays, 64] [bakes, 5]
"""
import json
import os
import subprocess
import sys
import time


def serve_bakes(korrin, low, high, maps, settings, bakes):
    service = subprocess.Popen([korrin, "serve", "--parent-pid", str(os.getpid())], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(request):
        service.stdin.write(json.dumps(request) + "\n")
        service.stdin.flush()

    def line():
        text = service.stdout.readline()
        if not text:
            raise SystemExit("measure.py: the service ended early")
        return json.loads(text)

    start = time.monotonic()
    for i, (key, path) in enumerate((("low", low), ("high", high))):
        send({"id": i + 1, "op": "mesh.load_file", "key": key, "path": path})
        answer = line()
        if not answer.get("ok"):
            raise SystemExit("measure.py: " + json.dumps(answer))
    load_seconds = time.monotonic() - start
    rows = []
    for bake in range(bakes):
        job = 10 + bake
        start = time.monotonic()
        send({"id": job, "op": "meshmaps", "low": ["low"], "high": ["high"], "settings": settings,
              "outputs": {"ao": os.path.join(maps, "service_ao.exr")}})
        while True:
            event = line()
            if event.get("event") in ("done", "error", "cancelled"):
                break
        seconds = time.monotonic() - start
        if event["event"] != "done":
            raise SystemExit("measure.py: " + json.dumps(event))
        rows.append({"seconds": seconds, "bvh": event["seconds_bvh"], "trace": event["seconds_trace"],
                     "write": event["seconds_write"]})
    send({"id": 99, "op": "shutdown"})
    service.stdin.close()
    service.wait()
    return load_seconds, rows


def command_bakes(korrin, low, high, maps, settings, bakes):
    rows = []
    for _ in range(bakes):
        start = time.monotonic()
        done = subprocess.run([korrin, "meshmaps", "--low", low, "--high", high, "--out-ao",
                               os.path.join(maps, "command_ao.exr")] + settings,
                              capture_output=True, text=True, check=True)
        seconds = time.monotonic() - start
        report = json.loads(done.stdout)["meshmaps"]
        rows.append({"seconds": seconds, "bvh": report["seconds_bvh"], "trace": report["seconds_trace"],
                     "write": report["seconds_write"], "load": report["seconds_load"]})
    return rows


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    korrin, low, high, maps = sys.argv[1:5]
    size = sys.argv[5] if len(sys.argv) > 5 else "2048"
    rays = sys.argv[6] if len(sys.argv) > 6 else "64"
    bakes = int(sys.argv[7]) if len(sys.argv) > 7 else 5
    # The same thread count on both sides: the service would otherwise leave two cores to its client.
    settings = ["--size", size, "--ao-rays", rays, "--threads", str(os.cpu_count())]
    load_seconds, served = serve_bakes(korrin, low, high, maps, settings, bakes)
    commands = command_bakes(korrin, low, high, maps, settings, bakes)
    print(f"AO {size} x {size}, {rays} rays; cores {os.cpu_count()}, load average {os.getloadavg()[0]:.2f}")
    print(f"service: meshes sent once in {load_seconds:.3f} s")
    print("bake  service s  (bvh, trace, write)        command s  (load, bvh, trace, write)")
    for i, (s, c) in enumerate(zip(served, commands)):
        print(f"{i + 1:4}  {s['seconds']:9.3f}  ({s['bvh']:.3f}, {s['trace']:.3f}, {s['write']:.3f})"
              f"   {c['seconds']:9.3f}  ({c['load']:.3f}, {c['bvh']:.3f}, {c['trace']:.3f}, {c['write']:.3f})")
    repeated = sum(s["seconds"] for s in served[1:]) / max(1, len(served) - 1)
    command = sum(c["seconds"] for c in commands) / len(commands)
    print(f"service bakes 2..{bakes}: {repeated:.3f} s each; commands: {command:.3f} s each; "
          f"ratio {repeated / command:.2f} (target <= 0.6)")


if __name__ == "__main__":
    main()
