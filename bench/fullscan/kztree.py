"""Sample trees for the full-scan benchmark, the demo and the end-to-end tests.

Everything here is deterministic for a given seed: the same call writes the same tree,
byte for byte. The standard anti-malware test file is assembled at run time from a
scrambled form; its bytes are never stored in the repository.

    python3 kztree.py DIR [--files N] [--seed S]   # the benchmark tree (default 100,000 files)
"""

import hashlib
import io
import json
import math
import os
import random
import sys
import zipfile

GENERATOR_VERSION = 1
TEST_NAME = "Test_Virus"  # the name the engine stand-in gives the test file

# XOR 0x5a of the 68-byte standard test file (the engine stand-in uses the same form).
_SCRAMBLED = bytes.fromhex(
    "026f157b0a7f1a1b0a016e060a00026f6e720a04736d1919736d277e1f13191b0877"
    "090e1b141e1b081e771b140e130c1308"
    "0f09770e1f090e771c13161f7b7e12711270"
)


def test_file_bytes():
    """The standard anti-malware test file, assembled in memory."""
    return bytes(b ^ 0x5A for b in _SCRAMBLED)


def zip_bytes(members):
    """A ZIP archive (deflated) of [(name, bytes)], in memory."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# Planted files of the benchmark tree: (kind, member path inside the outermost archive).
# Six plain copies, three in a ZIP, one in a ZIP inside a ZIP.
_PLANTS = [("plain", None)] * 6 + [("zip", "docs/readme.com")] * 3 + [("zipzip", "inner.zip/payload.com")]

_POOL_SIZE = 16 << 20
_MEDIAN = 4096
_SIGMA = 1.9
_MAX_SIZE = 8 << 20


def _plan(files, seed):
    """File paths, sizes and planted indexes: the whole tree but its bytes."""
    rnd = random.Random(seed)
    # Nested folders: about 100 files per leaf, three levels of at most ten folders each.
    leaves = max(1, files // 100)
    per_level = max(1, math.ceil(leaves ** (1 / 3)))
    paths = []
    for i in range(files):
        leaf = i % leaves
        a, b, c = leaf // (per_level * per_level), (leaf // per_level) % per_level, leaf % per_level
        ext = rnd.choice((".txt", ".dat", ".bin", ".log", ".cfg", ".html", ".so", ".json"))
        paths.append("d%02d/d%02d/d%02d/f%06d%s" % (a, b, c, i, ext))
    sizes = [int(min(_MAX_SIZE, max(1, rnd.lognormvariate(math.log(_MEDIAN), _SIGMA)))) for _ in range(files)]
    planted = sorted(rnd.sample(range(files), min(len(_PLANTS), files)))
    offsets = [rnd.randrange(_POOL_SIZE) for _ in range(files)]
    return paths, sizes, planted, offsets


def _pool(seed):
    return random.Random(seed ^ 0x5EED).randbytes(_POOL_SIZE)


def _slice(pool, off, size):
    out = bytearray()
    while len(out) < size:
        take = min(size - len(out), len(pool) - off)
        out += pool[off : off + take]
        off = 0
    return bytes(out)


def manifest_path(root):
    return root.rstrip("/") + ".manifest.json"


def generate(root, files=100000, seed=38):
    """Write the tree under root (reusing it when its manifest matches) and return the
    manifest: files, bytes, planted [{path, member}] (paths relative to root)."""
    want = {"version": GENERATOR_VERSION, "files": files, "seed": seed}
    mpath = manifest_path(root)
    try:
        with open(mpath) as f:
            old = json.load(f)
        if {k: old.get(k) for k in want} == want and _tree_matches(root, old):
            return old
    except (OSError, ValueError):
        pass
    if os.path.exists(mpath):
        os.unlink(mpath)
    paths, sizes, planted, offsets = _plan(files, seed)
    pool = _pool(seed)
    eicar = test_file_bytes()
    plants = []
    total = 0
    for i, rel in enumerate(paths):
        if i in planted:
            kind, member = _PLANTS[planted.index(i)]
            base = os.path.splitext(rel)[0]
            if kind == "plain":
                rel, data = base + ".com", eicar
            elif kind == "zip":
                rel, data = base + ".zip", zip_bytes([("docs/notes.txt", b"notes\n"), (member, eicar)])
            else:
                inner = zip_bytes([("payload.com", eicar)])
                rel, data = base + ".zip", zip_bytes([("inner.zip", inner)])
            paths[i] = rel
            plants.append({"path": rel, "member": member})
        else:
            data = _slice(pool, offsets[i], sizes[i])
        write_file(os.path.join(root, rel), data)
        total += len(data)
    man = dict(want, bytes=total, planted=plants)
    tmp = mpath + ".tmp"
    with open(tmp, "w") as f:
        json.dump(man, f, indent=1)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, mpath)
    return man


def _tree_matches(root, man):
    count = total = 0
    for dirpath, _, names in os.walk(root):
        for n in names:
            count += 1
            total += os.lstat(os.path.join(dirpath, n)).st_size
    return count == man.get("files") and total == man.get("bytes")


def all_files(root):
    out = []
    for dirpath, _, names in os.walk(root):
        out.extend(os.path.join(dirpath, n) for n in names)
    out.sort()
    return out


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main(argv):
    import argparse

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir")
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--seed", type=int, default=38)
    a = ap.parse_args(argv)
    man = generate(a.dir, a.files, a.seed)
    print("%d files, %.1f MB, %d planted" % (man["files"], man["bytes"] / 1e6, len(man["planted"])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
