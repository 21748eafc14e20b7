"""Memory cgroups (v1 or v2) under the runner's own, one per run: made, limited, joined by the run's
process through a shell that writes its pid into the group before it runs the program, read and
removed."""
import os
import time

# The run's program joins the group (argument 0 of the shell) before anything of it is loaded.
JOIN = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"']


class Groups:
    def __init__(self):
        own_v1, own_v2 = None, None
        with open("/proc/self/cgroup") as f:
            for line in f:
                number, controllers, path = line.rstrip("\n").split(":", 2)
                if "memory" in controllers.split(","):
                    own_v1 = path
                elif number == "0" and controllers == "":
                    own_v2 = path
        if own_v1 is not None and os.access(f"/sys/fs/cgroup/memory{own_v1}", os.W_OK):
            self.v, self.base = 1, f"/sys/fs/cgroup/memory{own_v1}"
        elif own_v2 is not None:
            self.v, self.base = 2, f"/sys/fs/cgroup{own_v2}"
        else:
            raise SystemExit("guard grid: no memory cgroup controller found")
        if not os.access(self.base, os.W_OK):
            raise SystemExit(f"guard grid: cannot make memory cgroups under {self.base} (run as root)")
        if self.v == 2:
            with open(f"{self.base}/cgroup.subtree_control") as f:
                if "memory" not in f.read().split():
                    raise SystemExit(f"guard grid: the memory controller is not enabled for the groups under {self.base}")
        self.count = 0

    def make(self, tag, limit=0):
        self.count += 1
        return Group(self, f"{self.base}/korrin-gg-{os.getpid()}-{tag}-{self.count}", limit)


class Group:
    def __init__(self, groups, path, limit):
        self.v, self.path = groups.v, path
        os.mkdir(path)
        self._peak_fd = None
        if self.v == 2:
            self._write("memory.swap.max", "0", missing_ok=True)
        if limit:
            self.limit(limit)

    def _write(self, name, value, missing_ok=False):
        try:
            with open(f"{self.path}/{name}", "w") as f:
                f.write(str(value))
        except FileNotFoundError:
            if not missing_ok:
                raise

    def _read(self, name):
        with open(f"{self.path}/{name}") as f:
            return f.read()

    def limit(self, limit):
        self._write("memory.limit_in_bytes" if self.v == 1 else "memory.max", int(limit))

    def usage(self):
        return int(self._read("memory.usage_in_bytes" if self.v == 1 else "memory.current"))

    def reset_peak(self):
        """The peak from now on: v1 sets it to the usage; v2 (where the kernel allows it) resets it
        for the descriptor kept here. Where it cannot, the peak stays that of the group's life."""
        if self.v == 1:
            self._write("memory.max_usage_in_bytes", 0)
            return
        try:
            self._peak_fd = os.open(f"{self.path}/memory.peak", os.O_RDWR)
            os.write(self._peak_fd, b"reset\n")
        except OSError:
            if self._peak_fd is not None:
                os.close(self._peak_fd)
            self._peak_fd = None

    def peak(self):
        if self.v == 1:
            return int(self._read("memory.max_usage_in_bytes"))
        if self._peak_fd is not None:
            return int(os.pread(self._peak_fd, 64, 0))
        return int(self._read("memory.peak"))

    def oom_kills(self):
        for line in self._read("memory.oom_control" if self.v == 1 else "memory.events").splitlines():
            if line.startswith("oom_kill "):
                return int(line.split()[1])
        return 0

    def remove(self):
        if self._peak_fd is not None:
            os.close(self._peak_fd)
            self._peak_fd = None
        for _ in range(50):
            try:
                if self.v == 1:
                    self._write("memory.force_empty", 0)
            except OSError:
                pass
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.1)
