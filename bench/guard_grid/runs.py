"""One run of a grid row in a memory group: a command, or a `korrin serve` session that keeps meshes,
fills its group with more and then sends the row's request; and what the run ended in."""
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

from groups import JOIN

MiB = 1 << 20
OLD = b"an old output the run must replace when it finishes, and keep when it does not\n"
REFUSAL_WORDS = ("not enough memory", "out of memory")


class Outcome:
    """What a run ended in: `cell` is its mark in the table (ok, fb: fell back, ref: refused, KILL,
    crash, exitN, hung), `bad` whether it fails the grid whatever the share, `notes` what the table's
    notes say of it."""

    def __init__(self, cell, note="", bad=False):
        self.cell, self.bad, self.notes = cell, bad, [note] if note else []

    def fault(self, note):
        self.bad = True
        self.notes.append(note)
        if not self.cell.endswith("!"):
            self.cell += "!"


def first_words(text, n=14):
    return " ".join(text.split()[:n])


def place_old_outputs(out, names):
    """Empties the row's output folder and puts an old file at every output path."""
    for name in os.listdir(out):
        path = os.path.join(out, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    for name in names:
        with open(os.path.join(out, name), "wb") as f:
            f.write(OLD)


def check_outputs(out, names, outcome):
    """A run that finished replaced every old output; any other kept them all; none leaves a file
    beside them (a temporary file, a half-written output)."""
    finished = outcome.cell.rstrip("!") in ("ok", "fb")
    killed = outcome.cell.startswith("KILL")
    for name in names:
        path = os.path.join(out, name)
        try:
            with open(path, "rb") as f:
                old = f.read(len(OLD) + 1) == OLD
        except FileNotFoundError:
            outcome.fault(f"{name} is gone")
            continue
        if finished and old:
            outcome.fault(f"finished but {name} is still the old file")
        elif not finished and not old:
            outcome.fault(f"{name} was replaced although the run did not finish")
    others = sorted(set(os.listdir(out)) - set(names))
    if others and not killed:
        outcome.fault("left " + ", ".join(others[:3]) + (" ..." if len(others) > 3 else ""))
    elif others:
        outcome.notes.append("left " + ", ".join(others[:3]))


def fallback_of(summary, gpu):
    """Why a finished run on the GPU went another way, from its summary or done event ('' when it
    did not)."""
    if not gpu or not isinstance(summary, dict):
        return ""
    for wrap in ("meshmaps", "transfer"):
        if isinstance(summary.get(wrap), dict):
            summary = summary[wrap]
    reasons = []
    if summary.get("gpu_fallback_cpu") is True:
        reasons.append("gpu_fallback_cpu")
    fb = summary.get("gpu_fallback")
    if isinstance(fb, dict) and fb.get("occurred"):
        reasons.append(f"gpu_fallback {fb.get('cause')}/{fb.get('stage')}")
    for key in ("gpu_pipeline_fallback", "gpu_unavailable", "resident_fallback", "compact_fallback"):
        if summary.get(key):
            reasons.append(f"{key} {first_words(str(summary[key]), 6)}")
    if summary.get("backend_effective") not in (None, "gpu"):
        reasons.append(f"backend_effective {summary['backend_effective']}")
    if summary.get("engine") not in (None, "gpu"):
        reasons.append(f"engine {summary['engine']}")
    backend = summary.get("backend")
    if isinstance(backend, str) and summary.get("gpu_pipeline") is not None and "vulkan" not in backend:
        reasons.append(f"backend {first_words(backend, 2)}")
    return "; ".join(reasons)


def last_json_line(text):
    for line in reversed(text.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                return None
    return None


def classify_exit(rc, group, err_text, timed_out):
    if timed_out:
        return Outcome("hung", "no end within the time limit", bad=True)
    if rc == -9 or rc == 137 or group.oom_kills() > 0:
        return Outcome("KILL", f"exit {rc}, {group.oom_kills()} oom kills in the group", bad=True)
    if rc < 0 or rc >= 128:
        return Outcome("crash", f"signal {-rc if rc < 0 else rc - 128}: {first_words(err_text)}", bad=True)
    if rc == 1 and any(w in err_text.lower() for w in REFUSAL_WORDS):
        return Outcome("ref", first_words(err_text, 9))
    return Outcome(f"exit{rc}", first_words(err_text), bad=True)


def run_command(ctx, row, group, shader_cache):
    """The row's command in `group`; its outcome, outputs checked."""
    out = row.dir + "/out"
    place_old_outputs(out, row.outputs)
    argv = [ctx.korrin] + [f"{ctx.work}/{a}" if os.path.isfile(f"{ctx.work}/{a}") else
                           a.replace("OUT/", out + "/").replace("ROW/", row.dir + "/") for a in row.argv]
    env = dict(ctx.env, MESA_SHADER_CACHE_DIR=shader_cache, XDG_CACHE_HOME=row.dir + "/xdg")
    with open(row.dir + "/stdout", "wb") as so, open(row.dir + "/stderr", "wb") as se:
        p = subprocess.Popen(JOIN + [group.path] + ctx.pin + argv, stdout=so, stderr=se, env=env, cwd=row.dir)
        timed_out = False
        try:
            rc = p.wait(ctx.timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            rc, timed_out = p.wait(), True
    with open(row.dir + "/stderr", errors="replace") as f:
        err = f.read()
    outcome = classify_exit(rc, group, err, timed_out)
    if outcome.cell == "exit0":
        with open(row.dir + "/stdout", errors="replace") as f:
            why = fallback_of(last_json_line(f.read()), row.gpu)
        outcome = Outcome("fb", why) if why else Outcome("ok")
    check_outputs(out, row.outputs, outcome)
    return outcome


class Ended(Exception):
    pass


class Session:
    """A `korrin serve` started in `group` with this process as its parent, as a client starts it."""

    def __init__(self, ctx, row, group, shader_cache):
        self.ctx, self.group, self.next_id = ctx, group, 1
        env = dict(ctx.env, MESA_SHADER_CACHE_DIR=shader_cache, XDG_CACHE_HOME=row.dir + "/xdg")
        self.err = open(row.dir + "/stderr", "wb")
        # A mesh cache of the session's own: an OBJ a session loads is read as OBJ, and one it loads
        # again may come from the entry the first load stored.
        self.cache = tempfile.mkdtemp(prefix="mesh-cache-", dir=row.dir)
        argv = JOIN + [group.path] + ctx.pin + [ctx.korrin, "serve", "--parent-pid", str(os.getpid()),
                                                "--threads", "2", "--cache-dir", self.cache]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, env=env,
                                  cwd=row.dir)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def ids(self, n=1):
        first = self.next_id
        self.next_id += n
        return first

    def send(self, request):
        line = request if isinstance(request, bytes) else json.dumps(request, separators=(",", ":")).encode() + b"\n"
        try:
            self.p.stdin.write(line)
            self.p.stdin.flush()
        except OSError:
            raise Ended()

    def next(self, timeout=None):
        try:
            line = self.lines.get(timeout=timeout or self.ctx.timeout)
        except queue.Empty:
            raise TimeoutError()
        if line is None:
            self.lines.put(None)
            raise Ended()
        return json.loads(line)

    def answer(self, rid):
        """The reply whose id is `rid` (or one of them, for a tuple)."""
        ids = rid if isinstance(rid, tuple) else (rid,)
        while True:
            message = self.next()
            if "event" not in message and message.get("id") in ids:
                return message

    def ask(self, request):
        request = dict(request, id=self.ids())
        self.send(request)
        return self.answer(request["id"])

    def final(self, rid):
        """The reply of request `rid`, or for a queued job its final event."""
        reply = self.answer(rid)
        if not reply.get("queued"):
            return reply
        while True:
            message = self.next()
            if message.get("job") == rid and message.get("event") in ("done", "error", "cancelled"):
                return message

    def close(self):
        """Ends the service as a client does (shutdown, then its input closed); its exit status."""
        try:
            rid = self.ids()
            self.send({"id": rid, "op": "shutdown"})
            self.answer(rid)
        except (Ended, TimeoutError, ValueError):
            pass
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            rc = self.p.wait(120)
        except subprocess.TimeoutExpired:
            self.p.kill()
            rc = self.p.wait()
        self.err.close()
        shutil.rmtree(self.cache, ignore_errors=True)
        return rc


def fill(session, group, target, grid, kept, max_batch=64):
    """Loads grids by mesh.load_shm until the group holds `target` bytes or a load is refused for
    memory; returns why it stopped short ('' when it reached the target)."""
    section, size, desc = grid
    per_mesh = 256 << 10
    while True:
        usage = group.usage()
        if usage >= target:
            return ""
        batch = max(1, min(max_batch, (target - usage) // per_mesh // 2))
        first = session.ids(batch)
        for k in range(batch):
            session.send({"id": first + k, "op": "mesh.load_shm", "key": f"fill-{first + k}", "section": section,
                          "size": size, "objects": [desc]})
        loaded, refused, other = 0, 0, ""
        for k in range(batch):
            answer = session.answer(first + k)
            if answer.get("ok"):
                kept.append(f"fill-{first + k}")
                loaded += 1
            elif answer.get("code") == "out_of_memory":
                refused += 1
            else:
                other = first_words(answer.get("error", ""))
        if other:
            return f"a fill load failed: {other}"
        if refused:
            return f"fill refused with {max(0, target - group.usage()) // MiB} MiB to go"
        after = group.usage()
        if after > usage and loaded:
            per_mesh = max(32 << 10, (after - usage) // loaded)


def kept_meshes_listed(session, kept):
    """'' when cache.status lists every kept mesh, else what is missing."""
    status = session.ask({"op": "cache.status"})
    if not status.get("ok"):
        if status.get("code") == "out_of_memory":
            time.sleep(1)
            status = session.ask({"op": "cache.status"})
        if not status.get("ok"):
            return f"cache.status answered: {first_words(status.get('error', ''))}"
    if status.get("truncated"):
        total = status.get("meshes_total", 0)
        return "" if total >= len(kept) else f"{len(kept) - total} kept meshes gone"
    listed = {m["key"] for m in status.get("meshes", [])}
    missing = [k for k in kept if k not in listed]
    return f"{len(missing)} kept meshes gone ({', '.join(missing[:3])})" if missing else ""


def classify_answer(answer, gpu, expected_error=""):
    text = answer.get("error") or answer.get("message") or ""
    if expected_error and expected_error in text:
        return Outcome("ok")
    if answer.get("ok") is True and not answer.get("queued") or answer.get("event") == "done":
        why = fallback_of(answer, gpu)
        return Outcome("fb", why) if why else Outcome("ok")
    if answer.get("code") == "out_of_memory" or any(w in text.lower() for w in REFUSAL_WORDS):
        return Outcome("ref", first_words(text, 9))
    if answer.get("event") == "cancelled":
        return Outcome("cancel", "the job was cancelled", bad=True)
    return Outcome("error", first_words(text), bad=True)


def run_session(ctx, row, group, shader_cache, room=None, fill_bytes=0):
    """A service session in `group`: the row's meshes kept, the group filled with grids by
    `fill_bytes` and, with `room`, limited so that `room` is left; then the row's request and
    cache.status. Returns the outcome and the request's added peak (the group's peak during it
    less its usage before)."""
    out = row.dir + "/out"
    place_old_outputs(out, row.outputs)
    session = Session(ctx, row, group, shader_cache)
    kept, added, stopped = [], 0, ""
    request_state = row.service(ctx, row, session)
    try:
        kept += request_state.prepare()
        usage = group.usage()
        if room is not None:
            group.limit(usage + fill_bytes + room)
        stopped = fill(session, group, usage + fill_bytes, ctx.grid, kept)
        before = group.usage()
        group.reset_peak()
        answer = request_state.run()
        added = max(0, group.peak() - before)
        outcome = classify_answer(answer, row.gpu, row.spec.get("expect_error", ""))
        if stopped:
            outcome.notes.append(stopped)
        if room is not None:
            outcome.notes.append(f"{len(kept)} kept, {max(0, usage + fill_bytes + room - before) // MiB} MiB left")
        kept += request_state.kept_after(answer)
        missing = kept_meshes_listed(session, kept)
        if missing:
            outcome.fault(missing)
    except (Ended, BrokenPipeError):
        outcome = None
    except TimeoutError:
        outcome = Outcome("hung", "no answer within the time limit", bad=True)
    finally:
        request_state.cleanup()
    rc = session.close()
    if outcome is None:
        with open(row.dir + "/stderr", errors="replace") as f:
            err = f.read()
        outcome = classify_exit(rc if rc not in (0, 1) else -999, group, err, False)
        if outcome.cell.startswith("crash") and rc in (0, 1):
            outcome = Outcome("ended", f"the service ended (exit {rc}): {first_words(err)}", bad=True)
    elif group.oom_kills() > 0:
        outcome = Outcome("KILL", f"{group.oom_kills()} oom kills in the group after the answer", bad=True)
    check_outputs(out, row.outputs, outcome)
    return outcome, added
