"""The grid's inputs, made in a scratch folder: the monkey pair as OBJ, glTF (.glb and .gltf), FBX
and .krm, a low stacked eight times over the same UVs, the low with another UV layout, textures of
noise in several PNG layouts and as a .krt, a normal map and a noise image for the mesh maps, and
the pair's arrays in the layout of a client mesh load."""
import lzma
import os
import random
import shutil
import struct
import subprocess
import zlib


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(path, side, row, depth=8, colour=6, extra=b""):
    rows = bytearray()
    for y in range(side):
        rows.append(0)
        rows += row(y, side)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, depth, colour, 0, 0, 0)) +
                extra + _chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + _chunk(b"IEND", b""))


def _unpack_xz(source, target):
    with lzma.open(source) as f, open(target, "wb") as out:
        shutil.copyfileobj(f, out)


def _stacked(low, target, copies):
    """The low with every face given `copies` times: the same positions and UVs."""
    with open(low) as f:
        lines = f.readlines()
    faces = [line for line in lines if line.startswith("f ")]
    with open(target, "w") as out:
        out.writelines(line for line in lines if not line.startswith("f "))
        out.writelines(faces * copies)


def _other_uvs(low, target):
    """The same triangles, corners and order, every UV's u and v swapped and shrunk into 0.05..0.95."""
    with open(low) as f, open(target, "w") as out:
        for line in f:
            if line.startswith("vt "):
                u, v = (float(t) for t in line.split()[1:3])
                line = f"vt {0.05 + 0.9 * v:.6f} {0.05 + 0.9 * u:.6f}\n"
            out.write(line)


def read_obj_arrays(path):
    """A triangulated OBJ's arrays as a client sends them: positions, corner vertices, face starts,
    corner normals and corner UVs (float32 / int32 little-endian bytes), and the counts."""
    pos, uvs, nrm = [], [], []
    corner_verts, corner_uvs, corner_nrms, starts = [], [], [], []
    with open(path) as f:
        for line in f:
            if line.startswith("v "):
                pos.extend(float(t) for t in line.split()[1:4])
            elif line.startswith("vt "):
                uvs.extend(float(t) for t in line.split()[1:3])
            elif line.startswith("vn "):
                nrm.extend(float(t) for t in line.split()[1:4])
            elif line.startswith("f "):
                starts.append(len(corner_verts))
                for corner in line.split()[1:]:
                    parts = corner.split("/")
                    corner_verts.append(int(parts[0]) - 1)
                    corner_uvs.append(int(parts[1]) - 1)
                    corner_nrms.append(int(parts[2]) - 1)
    normals, uv = [], []
    for c in range(len(corner_verts)):
        normals.extend(nrm[3 * corner_nrms[c]:3 * corner_nrms[c] + 3])
        uv.extend(uvs[2 * corner_uvs[c]:2 * corner_uvs[c] + 2])
    return {
        "vertices": len(pos) // 3, "corners": len(corner_verts), "faces": len(starts),
        "positions": struct.pack(f"<{len(pos)}f", *pos),
        "corner_verts": struct.pack(f"<{len(corner_verts)}i", *corner_verts),
        "face_starts": struct.pack(f"<{len(starts)}i", *starts),
        "normals": struct.pack(f"<{len(normals)}f", *normals),
        "uvs": struct.pack(f"<{len(uv)}f", *uv),
    }


def arena_of(name, arrays):
    """The arrays laid one after another (each at a multiple of 4) and the object's description
    with offsets from the arena's start."""
    data = bytearray()
    desc = {"name": name, "matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
            "normal_matrix": [1, 0, 0, 0, 1, 0, 0, 0, 1],
            "vertices": arrays["vertices"], "corners": arrays["corners"], "faces": arrays["faces"]}
    counts = {"positions": arrays["vertices"], "corner_verts": arrays["corners"], "face_starts": arrays["faces"],
              "normals": arrays["corners"], "uvs": arrays["corners"]}
    for member in ("positions", "corner_verts", "face_starts", "normals", "uvs"):
        desc[member] = {"at": len(data), "count": counts[member]}
        data += arrays[member]
        if member == "normals":
            desc["normals_domain"] = "CORNER"
    return bytes(data), desc


def grid_arena(n):
    """A flat square of n x n vertices, its quads as faces, point normals (0, 0, 1) and UVs: the
    kept meshes a group is filled with."""
    pos, corner_verts, starts = [], [], []
    for y in range(n):
        for x in range(n):
            pos += [x / (n - 1), y / (n - 1), 0.0]
    for y in range(n - 1):
        for x in range(n - 1):
            starts.append(len(corner_verts))
            corner_verts += [y * n + x, y * n + x + 1, (y + 1) * n + x + 1, (y + 1) * n + x]
    data = bytearray()
    desc = {"name": "grid", "matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
            "normal_matrix": [1, 0, 0, 0, 1, 0, 0, 0, 1],
            "vertices": n * n, "corners": len(corner_verts), "faces": len(starts)}
    arrays = [("positions", struct.pack(f"<{len(pos)}f", *pos), n * n),
              ("corner_verts", struct.pack(f"<{len(corner_verts)}i", *corner_verts), len(corner_verts)),
              ("face_starts", struct.pack(f"<{len(starts)}i", *starts), len(starts)),
              ("normals", struct.pack(f"<{3 * n * n}f", *([0.0, 0.0, 1.0] * (n * n))), n * n)]
    for member, blob, count in arrays:
        desc[member] = {"at": len(data), "count": count}
        data += blob
        if member == "normals":
            desc["normals_domain"] = "POINT"
    uv = [(c % 4) * 0.25 for c in range(2 * len(corner_verts))]
    desc["uvs"] = {"at": len(data), "count": len(corner_verts)}
    data += struct.pack(f"<{len(uv)}f", *uv)
    return bytes(data), desc


def prepare(work, korrin, pair, env, log):
    """Writes every input into `work`; returns the notes on inputs that could not be made (the rows
    needing them are left out)."""
    notes = []
    low, high = f"{work}/low.obj", f"{work}/high.obj"
    _unpack_xz(f"{pair}/low.obj.xz", low)
    _unpack_xz(f"{pair}/high.obj.xz", high)
    _stacked(low, f"{work}/low_stacked8.obj", 8)
    _other_uvs(low, f"{work}/low_other_uvs.obj")

    # glTF and FBX through assimp's command (a test oracle of the project), where it is installed.
    if shutil.which("assimp"):
        for mesh in ("low", "high"):
            for ext in ("glb", "gltf", "fbx"):
                run = subprocess.run(["assimp", "export", f"{work}/{mesh}.obj", f"{work}/{mesh}.{ext}"],
                                     stdout=log, stderr=log)
                if run.returncode != 0:
                    notes.append(f"assimp could not write {mesh}.{ext}")
    else:
        notes.append("no assimp command on PATH: the glTF and FBX rows are left out")

    # .krm: the mesh cache's entries are .krm files; a bake with --cache-dir writes both meshes.
    cache = f"{work}/krm-cache"
    subprocess.run([korrin, "--low", low, "--high", high, "--size", "64", "--out-normal", f"{work}/krm-probe.exr",
                    "--cache-dir", cache, "--backend", "cpu"], stdout=log, stderr=log, env=env, check=True)
    for key in os.listdir(cache):
        if key.endswith(".key"):
            with open(f"{cache}/{key}") as f:
                source = next(line.split(" ", 1)[1].strip() for line in f if line.startswith("source "))
            shutil.copy(f"{cache}/{key[:-4]}.krc", f"{work}/{os.path.basename(source)[:-4]}.krm")
    shutil.rmtree(cache)

    # Textures of noise (which does not deflate: the writers' worst case) at 2048 in the layouts a
    # user hands over: RGBA 8-bit, RGB 16-bit, a palette, grey with alpha.
    rng = random.Random(77)
    noise = lambda per_texel: (lambda y, s: rng.randbytes(per_texel * s))
    write_png(f"{work}/rgba8.png", 2048, noise(4))
    write_png(f"{work}/rgb16.png", 2048, noise(6), 16, 2)
    write_png(f"{work}/palette.png", 2048, noise(1), 8, 3, _chunk(b"PLTE", rng.randbytes(768)))
    write_png(f"{work}/grey_alpha.png", 2048, noise(2), 8, 4)
    write_png(f"{work}/rgba8_1024.png", 1024, noise(4))
    write_png(f"{work}/noise256.png", 256, noise(1), 8, 0)  # the mesh maps' --noise
    # A .krt texture, and the low's normal map, from korrin's own outputs.
    subprocess.run([korrin, "transfer", "--mode", "uv2uv", "--target", low, "--source-uvs", low, "--size", "2048",
                    "--texture", f"{work}/rgba8.png", "--out", f"{work}/tex.krt", "--backend", "cpu"],
                   stdout=log, stderr=log, env=env, check=True)
    subprocess.run([korrin, "--low", low, "--high", high, "--size", "1024", "--out-normal", f"{work}/normal1024.png",
                    "--backend", "cpu"], stdout=log, stderr=log, env=env, check=True)
    os.remove(f"{work}/krm-probe.exr")
    return notes
