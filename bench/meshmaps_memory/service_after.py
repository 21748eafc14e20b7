#!/usr/bin/env python3
"""The mesh maps' memory admission in the service after another job: each row is two mesh-maps
jobs in one `korrin serve`, the first run without a limit on an empty shader cache, whose device
has other features than the second's (ambient occlusion alone opens it without 64-bit shader
arithmetic, a job with curvature rays with it), so that the service opens the second job's device
anew. The second job runs once without a limit, giving the most its service's memory group holds
while it runs (its peak, the service's meshes, caches and drivers included), then in fresh
services whose group is limited, once their first job is done, to shares of that peak. At every
share the second job must end "done" (on the GPU, or on the CPU where the fall-back policy leaves
the GPU out) or with an "out_of_memory" error, and the service must answer after it; it must
never be ended by the kernel, and never be refused at 125 % of its peak or more. A share below
what the service holds once its first job is done is left out (-).

Usage: service_after.py KORRIN LOW [--shares "60 70 80 90 100 125 150 200"]
Needs root (or a delegated memory cgroup v1 or v2) and lavapipe (see run.sh)."""
import json, os, random, shutil, subprocess, sys, tempfile

MIB = 1 << 20


def cgroup_base():
    own = [l.split(":", 2)[2].strip() for l in open("/proc/self/cgroup") if l.split(":")[1] == "memory"]
    if own and os.access("/sys/fs/cgroup/memory" + own[0], os.W_OK):
        return 1, "/sys/fs/cgroup/memory" + own[0]
    v2 = [l.split(":", 2)[2].strip() for l in open("/proc/self/cgroup") if l.startswith("0::")]
    return 2, "/sys/fs/cgroup" + (v2[0] if v2 else "")


V, BASE = cgroup_base()


class Group:
    def __init__(self):
        self.path = f"{BASE}/korrin-mm-service-{os.getpid()}-{random.randrange(1 << 30)}"
        os.mkdir(self.path)

    def write(self, name, value):
        with open(f"{self.path}/{name}", "w") as f:
            f.write(str(value))

    def read(self, name):
        with open(f"{self.path}/{name}") as f:
            return f.read()

    def join(self, pid):
        self.write("cgroup.procs", pid)

    def usage(self):
        return int(self.read("memory.usage_in_bytes" if V == 1 else "memory.current"))

    def peak(self):
        return int(self.read("memory.max_usage_in_bytes" if V == 1 else "memory.peak"))

    def reset_peak(self):
        self.write("memory.max_usage_in_bytes" if V == 1 else "memory.peak", 0)

    def limit(self, bytes_):
        self.write("memory.limit_in_bytes" if V == 1 else "memory.max", bytes_)

    def killed(self):
        text = self.read("memory.oom_control" if V == 1 else "memory.events")
        return any(l.split()[0] == "oom_kill" and int(l.split()[1]) > 0 for l in text.splitlines())

    def remove(self):
        if V == 1:
            try:
                self.write("memory.force_empty", 0)
            except OSError:
                pass
        try:
            os.rmdir(self.path)
        except OSError:
            pass


class Service:
    def __init__(self, korrin, env):
        self.p = subprocess.Popen([korrin, "serve", "--parent-pid", str(os.getpid())], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)

    def send(self, request):
        self.p.stdin.write(json.dumps(request) + "\n")
        self.p.stdin.flush()

    def line(self):
        text = self.p.stdout.readline()
        return json.loads(text) if text else None

    def until(self, id_):
        """The reply to request `id_`, or the final event of job `id_`; None once the service ended."""
        while True:
            e = self.line()
            if e is None:
                return None
            if e.get("job") == id_ and e.get("event") in ("done", "error", "cancelled"):
                return e
            if e.get("id") == id_ and "queued" not in e:
                return e

    def end(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def session(korrin, low, first, second, work, limit_share=None, second_peak=None):
    """One service in a group of its own: its first job without a limit, then its second, with the
    group limited to limit_share % of second_peak when given. Returns (outcome, peak)."""
    cache = tempfile.mkdtemp(dir=work, prefix="mesa-")
    env = dict(os.environ, MESA_SHADER_CACHE_DIR=cache, XDG_CACHE_HOME=f"{work}/xdg")
    group = Group()
    service = Service(korrin, env)
    try:
        group.join(service.p.pid)
        service.send({"id": 1, "op": "mesh.load_file", "key": "low", "path": low})
        if not (service.until(1) or {}).get("ok"):
            return "load failed", 0
        service.send(dict(first, id=2))
        done = service.until(2)
        if not done or done.get("event") != "done":
            return f"first job: {json.dumps(done)[:160]}", 0
        if limit_share is not None:
            lim = second_peak * limit_share // 100
            if lim <= group.usage() + MIB:
                return "-", 0
            group.limit(lim)
        group.reset_peak()
        service.send(dict(second, id=3))
        last = service.until(3)
        service.send({"id": 4, "op": "hello"})
        answered = (service.until(4) or {}).get("ok") is True
        peak = group.peak()
        if group.killed() or last is None or not answered:
            return "killed", peak
        if last.get("event") == "done":
            report = last.get("meshmaps", last)
            return ("c" if report.get("gpu_fallback_cpu") else "g"), peak
        if last.get("code") == "out_of_memory":
            return "refused", peak
        return f"error: {last.get('message', '')[:120]}", peak
    finally:
        service.end()
        group.remove()
        shutil.rmtree(cache, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    korrin, low = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    shares = [60, 70, 80, 90, 100, 125, 150, 200]
    if "--shares" in sys.argv:
        shares = [int(s) for s in sys.argv[sys.argv.index("--shares") + 1].split()]
    work = tempfile.mkdtemp(dir=os.environ.get("TMPDIR", "/var/tmp"), prefix="korrin-mm-service-")
    out = lambda name: f"{work}/{name}"
    rays = ["--ao-rays", "8", "--thickness-rays", "8", "--curvature-rays", "4", "--bent-rays", "8"]

    def job(aa, outputs, more=()):
        return {"op": "meshmaps", "low": ["low"],
                "settings": ["--low-as-high", "--size", "256", "--antialias", str(aa), "--backend", "gpu",
                             "--threads", "2", "--no-gpu-resident", *rays, *more],
                "outputs": {m: out(m + ".exr") for m in outputs}}

    four = ["ao", "thickness", "curvature", "bent_normals"]
    rows = []
    for aa in (1, 2):
        rows += [(f"after ao: four maps aa{aa}", job(aa, ["ao"]), job(aa, four)),
                 (f"after ao: three maps fail-fast aa{aa}", job(aa, ["ao"]),
                  job(aa, ["ao", "thickness", "curvature"], ["--gpu-failure-policy", "fail-fast"])),
                 (f"after curvature: ao aa{aa}", job(aa, ["curvature"]), job(aa, ["ao"])),
                 (f"after bent normals: four maps aa{aa}", job(aa, ["bent_normals"]), job(aa, four))]
    print(f"korrin: {korrin}; cgroup v{V}; shares: {' '.join(map(str, shares))}")
    bad = False
    try:
        for name, first, second in rows:
            outcome, peak = session(korrin, low, first, second, work)
            if outcome not in ("g", "c"):
                print(f"{name:40s} fails without a limit: {outcome}")
                bad = True
                continue
            refused, finished, killed = [], [], []
            for s in shares:
                r, _ = session(korrin, low, first, second, work, s, peak)
                if r in ("g", "c"):
                    finished.append(f"{s}{r}")
                elif r == "refused":
                    refused.append(str(s))
                    bad |= s >= 125
                elif r == "-":
                    finished.append(f"{s}-")
                else:
                    killed.append(f"{s}({r})")
                    bad = True
            flag = " BAD" if bad and (killed or any(int(x) >= 125 for x in refused)) else ""
            print(f"{name:40s} {peak >> 20:4d} MiB | refused: {' '.join(refused) or '-':24s} | "
                  f"finished: {' '.join(finished) or '-':34s} | killed: {' '.join(killed) or '-'}{flag}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("some runs were killed, or refused where they must not be" if bad
          else "no job killed, none refused at 125 % of its peak or more")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
