"""The service rows' requests: what each session keeps first, the request it then sends and the
client sections that request reads or writes, made by the runner as a client makes them."""
import ctypes
import os
import struct

from runs import MiB


class Sections:
    """Client sections (POSIX shared memory, /dev/shm) the runner owns: filled ones are charged to the
    runner, empty ones to whoever first writes their pages (the service, as a client's are)."""

    def __init__(self, tag):
        self.tag, self.names = tag, []

    def make(self, what, data=None, size=0):
        name = f"korrin-gg-{os.getpid()}-{self.tag}-{what}"
        with open(f"/dev/shm/{name}", "wb") as f:
            if data is not None:
                f.write(data)
            else:
                f.truncate(size)
        self.names.append(name)
        return name

    def out(self, what, size):
        return {"section": self.make(what, size=size), "size": size}

    def remove(self):
        for name in self.names:
            try:
                os.remove(f"/dev/shm/{name}")
            except FileNotFoundError:
                pass
        self.names = []


class Request:
    """A service row: `meshes` are kept first (key -> file), after a hello unless `hello` is the
    request itself; `build(state)` gives the request (a dict, or raw line bytes with the id its
    answer carries) once they are kept."""

    def __init__(self, ctx, row, session):
        self.ctx, self.row, self.session = ctx, row, session
        self.sections = Sections(f"r{row.index}")
        self.counts = {}
        self.keep_alive = None

    def prepare(self):
        spec = self.row.spec
        if spec.get("hello", True):
            self.session.ask({"op": "hello"})
        kept = []
        for key, path in spec.get("meshes", {}).items():
            reply = self.session.ask({"op": "mesh.load_file", "key": key, "path": f"{self.ctx.work}/{path}"})
            if not reply.get("ok"):
                raise RuntimeError(f"the row's mesh {path} did not load: {reply}")
            self.counts[key] = (reply["positions"], reply["triangles"])
            kept.append(key)
        return kept

    def run(self):
        request = self.row.spec["build"](self)
        if isinstance(request, tuple):  # a raw line and the id its answer carries
            line, rid = request
            self.session.send(line)
            return self.session.answer(rid)
        request = dict(request, id=self.session.ids())
        self.session.send(request)
        return self.session.final(request["id"])

    def kept_after(self, answer):
        key = self.row.spec.get("new_key")
        return [key] if key and answer.get("ok") is True else []

    def cleanup(self):
        self.sections.remove()
        self.keep_alive = None

    # What the builders use.
    def path(self, name):
        return f"{self.ctx.work}/{name}"

    def out(self, name):
        return f"{self.row.dir}/out/{name}"


def _monkey_high_section(state):
    data, desc = state.ctx.high_arena
    return {"op": "mesh.load_shm", "key": "new", "section": state.sections.make("high", data), "size": len(data),
            "objects": [desc]}


def _monkey_high_process(state):
    data, desc = state.ctx.high_arena
    buffer = ctypes.create_string_buffer(data, len(data))
    state.keep_alive = buffer
    base = ctypes.addressof(buffer)
    desc = {k: (dict(v, at=v["at"] + base) if isinstance(v, dict) else v) for k, v in desc.items()}
    return {"op": "mesh.load_process", "key": "new", "pid": os.getpid(), "objects": [desc]}


def _rays(count, seed_shift=0.0):
    """`count` rays from a sphere of radius 3 around the monkey towards its centre."""
    import math
    values = []
    for i in range(count):
        t = math.acos(1 - 2 * (i + 0.5) / count)
        p = math.pi * (1 + 5 ** 0.5) * i + seed_shift
        o = (3 * math.sin(t) * math.cos(p), 3 * math.sin(t) * math.sin(p), 3 * math.cos(t))
        values += [o[0], o[1], o[2], -o[0], -o[1], -o[2]]
    return struct.pack(f"<{len(values)}f", *values)


def _rays_hit(state):
    count = state.ctx.rays_count
    return {"op": "rays.hit", "high": ["high"], "count": count, "t_max": 10,
            "rays": {"section": state.sections.make("rays", state.ctx.rays_bytes), "size": count * 24},
            "hits": state.sections.out("hits", count)}


def _cage_check(state):
    low_positions, _ = state.counts["low"]
    _, high_triangles = state.counts["high"]
    return {"op": "cage.check", "low": ["low"], "high": ["high"],
            "outputs": {"low_miss": state.sections.out("lm", low_positions),
                        "high_outside": state.sections.out("ho", high_triangles)}}


def _cage_fields(state):
    low_positions, _ = state.counts["low"]
    high_positions, _ = state.counts["high"]
    count = state.ctx.rays_count
    return {"op": "cage.fields", "low": ["low"], "high": ["high"],
            "samples": {"count": count, "section": state.sections.make("samples", state.ctx.rays_bytes),
                        "size": count * 24},
            "outputs": {"high_offset": state.sections.out("off", 4 * high_positions),
                        "low_hits": state.sections.out("lh", 8 * low_positions),
                        "sample_hits": state.sections.out("sh", 8 * count)}}


def _long_release(keys):
    """A mesh.release of `keys` one-letter keys no mesh is kept under: a line of 4 bytes a key whose
    parsed request holds far more."""
    def build(state):
        rid = state.session.ids()
        return b'{"id":%d,"op":"mesh.release","keys":[' % rid + b",".join([b'"a"'] * keys) + b"]}\n", rid
    return build


def _past_the_line_limit(state):
    """A line of 70 MiB, past the 64 MiB a line may hold: skipped to its end, answered with id null,
    or, where its buffer's growth is refused first, dropped with out_of_memory under the id its
    first bytes give."""
    rid = state.session.ids()
    return b'{"id":' + str(rid).encode() + b',"op":"hello","x":"' + b"x" * (70 * MiB) + b'"}\n', (None, rid)


def rows(gpu):
    """The service rows: (name, spec, outputs, gpu, quick)."""
    pair = {"low": "low.obj", "high": "high.obj"}
    low = {"low": "low.obj"}
    table = []

    def add(name, spec, outputs=(), on_gpu=False, quick=False):
        table.append((name, spec, list(outputs), on_gpu, quick))

    for ext in ("obj", "glb", "gltf", "fbx", "krm"):
        add(f"svc mesh.load_file high.{ext}",
            {"meshes": low, "new_key": "new", "needs": [f"high.{ext}"],
             "build": lambda s, e=ext: {"op": "mesh.load_file", "key": "new", "path": s.path(f"high.{e}")}},
            quick=ext == "obj")
    add("svc mesh.load_file high.obj from the mesh cache",
        {"meshes": pair, "new_key": "new",
         "build": lambda s: {"op": "mesh.load_file", "key": "new", "path": s.path("high.obj")}})
    add("svc mesh.load_shm high", {"meshes": low, "new_key": "new", "build": _monkey_high_section}, quick=True)
    add("svc mesh.load_process high", {"meshes": low, "new_key": "new", "build": _monkey_high_process})
    for ext in ("obj", "fbx"):
        add(f"svc mesh.objects high.{ext}",
            {"meshes": low, "needs": [f"high.{ext}"],
             "build": lambda s, e=ext: {"op": "mesh.objects", "path": s.path(f"high.{e}")}})
    add("svc bake 2048 png", {"meshes": pair, "build": lambda s: {
        "op": "bake", "low": ["low"], "high": ["high"], "settings": ["--size", "2048"],
        "outputs": {"normal": s.out("n.png")}}}, ["n.png"], quick=True)
    add("svc bake 2048 exr+opacity", {"meshes": pair, "build": lambda s: {
        "op": "bake", "low": ["low"], "high": ["high"], "settings": ["--size", "2048"],
        "outputs": {"normal": s.out("n.exr"), "opacity": s.out("o.exr")}}}, ["n.exr", "o.exr"])
    add("svc scene.prepare 2048", {"meshes": pair, "build": lambda s: {
        "op": "scene.prepare", "low": ["low"], "high": ["high"], "settings": ["--size", "2048"]}})
    all_maps = ("ao", "thickness", "curvature", "height", "world_normal", "position", "id", "bent_normals", "opacity")
    rays = ["--ao-rays", "8", "--thickness-rays", "8", "--curvature-rays", "4", "--bent-rays", "8"]
    add("svc meshmaps 1024 all maps", {"meshes": pair, "build": lambda s: {
        "op": "meshmaps", "low": ["low"], "high": ["high"], "settings": ["--size", "1024"] + rays,
        "outputs": {m: s.out(f"{m}.exr") for m in all_maps}}}, [f"{m}.exr" for m in all_maps], quick=True)
    add("svc meshmaps 1024 low-as-high ao+curvature", {"meshes": low, "build": lambda s: {
        "op": "meshmaps", "low": ["low"], "settings": ["--size", "1024", "--low-as-high"] + rays,
        "outputs": {"ao": s.out("ao.exr"), "curvature": s.out("cv.exr")}}}, ["ao.exr", "cv.exr"])
    add("svc transfer m2m 2048 rgba8 png", {"meshes": pair, "build": lambda s: {
        "op": "transfer", "target": ["low"], "source": ["high"],
        "settings": ["--mode", "m2m", "--size", "2048", "--texture", s.path("rgba8.png"), "--out", s.out("t.png"),
                     "--backend", "cpu"]}}, ["t.png"])
    add("svc transfer uv2uv 2048 rgb16+krt", {"meshes": {"low": "low.obj", "alt": "low_other_uvs.obj"},
                                             "build": lambda s: {
        "op": "transfer", "target": ["low"], "source": ["alt"],
        "settings": ["--mode", "uv2uv", "--size", "2048", "--texture", s.path("rgb16.png"), "--out", s.out("a.png"),
                     "--texture", s.path("tex.krt"), "--out", s.out("b.krt"), "--backend", "cpu"]}},
        ["a.png", "b.krt"])
    add("svc mesh.lod high", {"meshes": pair, "build": lambda s: {
        "op": "mesh.lod", "key": "high", "target_tris": [1000]}})
    add("svc rays.hit 1M rays", {"meshes": pair, "build": _rays_hit})
    add("svc cage.check", {"meshes": pair, "build": _cage_check})
    add("svc cage.fields 1M samples", {"meshes": pair, "build": _cage_fields}, quick=True)
    add("svc memory.estimate", {"meshes": pair, "build": lambda s: {
        "op": "memory.estimate", "high": ["high"], "size": 4096, "maps": ["normal", "ao"]}})
    add("svc long line: release of 3M keys", {"meshes": pair, "build": _long_release(3 << 20)})
    add("svc long line past 64 MiB", {"meshes": pair, "build": _past_the_line_limit,
                                      "expect_error": "request: line longer than 67108864 bytes"})
    if gpu:
        add("svc hello (first, probes the GPU)", {"meshes": pair, "hello": False,
                                                  "build": lambda s: {"op": "hello"}}, on_gpu=True)
        for cold in (False, True):
            c = " cold" if cold else " warm"
            add("svc gpu bake 1024 resident" + c, {"meshes": pair, "cold": cold, "build": lambda s: {
                "op": "bake", "low": ["low"], "high": ["high"], "settings": ["--size", "1024", "--backend", "gpu"],
                "outputs": {"normal": s.out("n.png")}}}, ["n.png"], on_gpu=True, quick=not cold)
            add("svc gpu bake 1024 batched" + c, {"meshes": pair, "cold": cold, "build": lambda s: {
                "op": "bake", "low": ["low"], "high": ["high"],
                "settings": ["--size", "1024", "--backend", "gpu", "--gpu-pipeline", "batched"],
                "outputs": {"normal": s.out("n.png")}}}, ["n.png"], on_gpu=True)
            add("svc gpu scene.prepare 1024" + c, {"meshes": pair, "cold": cold, "build": lambda s: {
                "op": "scene.prepare", "low": ["low"], "high": ["high"],
                "settings": ["--size", "1024", "--backend", "gpu"]}}, on_gpu=True)
            add("svc gpu meshmaps 512 all maps" + c, {"meshes": pair, "cold": cold, "build": lambda s: {
                "op": "meshmaps", "low": ["low"], "high": ["high"],
                "settings": ["--size", "512", "--backend", "gpu"] + rays,
                "outputs": {m: s.out(f"{m}.exr") for m in all_maps}}}, [f"{m}.exr" for m in all_maps], on_gpu=True)
            add("svc gpu transfer m2m 1024" + c, {"meshes": pair, "cold": cold, "build": lambda s: {
                "op": "transfer", "target": ["low"], "source": ["high"],
                "settings": ["--mode", "m2m", "--size", "1024", "--texture", s.path("rgba8_1024.png"),
                             "--out", s.out("t.png"), "--backend", "gpu"]}}, ["t.png"], on_gpu=True)
    return table
