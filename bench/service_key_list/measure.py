#!/usr/bin/env python3
"""Bakes through one `korrin serve` whose high mesh is one kept mesh listed many times: the
seconds from each bake request to its job's final event, the fastest of three rounds per count,
and those seconds per 10,000 listings.

Usage: measure.py <korrin> <work folder> [listing counts...]
"""
import json
import os
import subprocess
import sys
import time

ROUNDS = 3
LOW = ("o L\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
       "f 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n")
HIGH = ("o H\nv -0.1 -0.1 0\nv 1.1 -0.1 0\nv 1.1 1.1 0\nv -0.1 1.1 0\nv 0.5 0.5 0.005\n"
        "f 1 2 5\nf 2 3 5\nf 3 4 5\nf 4 1 5\n")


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
    korrin, work = sys.argv[1:3]
    counts = [int(c) for c in sys.argv[3:]] or [20000, 100000, 500000]
    low, high, out = (os.path.join(work, name) for name in ("low.obj", "high.obj", "many.exr"))
    with open(low, "w") as f:
        f.write(LOW)
    with open(high, "w") as f:
        f.write(HIGH)
    service = Service(korrin)
    for key, path in (("low", low), ("high", high)):
        answer = service.reply({"id": 1, "op": "mesh.load_file", "key": key, "path": path})
        if not answer.get("ok"):
            sys.exit(f"measure: {key} was not loaded: {answer}")
    job = 10
    print(f"{'listings':>9} {'seconds':>8} {'per 10,000':>10}")
    for count in counts:
        best = None
        for _ in range(ROUNDS):
            job += 1
            start = time.monotonic()
            answer = service.reply({"id": job, "op": "bake", "low": ["low"], "high": ["high"] * count,
                                    "settings": ["--size", "16"], "outputs": {"normal": out}})
            if not answer.get("ok"):
                sys.exit(f"measure: the bake was refused: {answer}")
            final = service.final_event(job)
            seconds = time.monotonic() - start
            if final.get("event") != "done" or final.get("high_triangles") != 4 * count:
                sys.exit(f"measure: the bake did not finish as asked: {final}")
            best = seconds if best is None else min(best, seconds)
        print(f"{count:>9} {best:>8.2f} {best * 10000 / count:>10.3f}")
    service.close()
    os.remove(out)


if __name__ == "__main__":
    main()
