#!/usr/bin/env python3
"""On-demand scan benchmark: on one warm 100,000-file tree, the files/s and MB/s of
8 parallel readers (find | xargs -P8 cat), a plain walk, the executor's walk with an
allow-only listener, and a manual scan through the module manager (dispatcher, scan
control on the engine stand-in reading every byte, per-file scan service, executor,
scheduler). The ratio of the manual scan to the readers is the figure that counts.

    ods.py --build BUILD [--files N]

The tree is the full-scan benchmark's (bench/fullscan/kztree.py, fixed seed), generated
once under BUILD/bench-data and reused while its manifest matches.
"""

import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "bench", "fullscan"))
import kztree  # noqa: E402


def readers(root):
    t = time.monotonic()
    subprocess.run("find '%s' -type f -print0 | xargs -0 -P8 -n 256 cat > /dev/null" % root, shell=True, check=True)
    return time.monotonic() - t


def run(build, mode, root, *extra):
    r = subprocess.run([os.path.join(build, "tools", "ods_run"), mode, root, *extra], capture_output=True, text=True,
                       timeout=7200)
    out = {}
    for line in r.stdout.splitlines():
        name, _, rest = line.partition(" ")
        out[name] = {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", rest)}
    if r.returncode != 0:
        sys.stderr.write(r.stderr[-4000:])
    return out


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--files", type=int, default=int(os.environ.get("KZ_ODS_FILES", "100000")))
    a, _ = ap.parse_known_args(argv)  # `make bench` passes Google Benchmark's options

    root = os.path.join(os.path.abspath(a.build), "bench-data", "fullscan-tree-%d" % a.files)
    man = kztree.generate(root, a.files)
    files, mb = man["files"], man["bytes"] / 1e6
    print("tree: %s: %d files, %.1f MB, %d planted" % (root, files, mb, len(man["planted"])), flush=True)

    readers(root)  # warm-up: the page cache holds the tree
    rs = min(readers(root) for _ in range(2))
    print("readers (find | xargs -P8 cat): %9.0f files/s %8.1f MB/s" % (files / rs, mb / rs), flush=True)
    w = run(a.build, "walk", root)
    if "walk" in w:
        s = w["walk"]["seconds"]
        print("plain walk:                     %9.0f files/s %8.1f MB/s" % (files / s, mb / s))
    if "executor" in w:
        s = w["executor"]["seconds"]
        print("executor walk, allow-only:      %9.0f files/s %8.1f MB/s  (%d files)"
              % (w["executor"]["files"] / s, mb / s, w["executor"]["files"]))
    sc = run(a.build, "scan", root, str(len(man["planted"])))
    if "scan" in sc:
        s = sc["scan"]["seconds"]
        fps = sc["scan"]["files"] / s
        print("manual scan (module manager):   %9.0f files/s %8.1f MB/s  (%d files, detections %d/%d)"
              % (fps, mb / s, sc["scan"]["files"], sc["scan"]["detections"], len(man["planted"])))
        print("ratio manual scan/readers files/s: %.3f (goal >= 0.25)" % (fps / (files / rs)))
        if sc["scan"]["detections"] != len(man["planted"]):
            print("DETECTIONS MISSING: %d of %d" % (sc["scan"]["detections"], len(man["planted"])))
            return 1
    else:
        print("manual scan not measured")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
