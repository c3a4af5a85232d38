#!/usr/bin/env python3
"""Full-scan benchmark: the daemon's manual scan of a 100,000-file tree, from request 4 on
the command socket to the scan-stopped agent event ("9002|..."), beside 8 parallel plain
readers of the same files in the same run.

    fullscan.py --build BUILD [--files N] [--threads 8] [--keep]
    KZ_FULLSCAN_PERF=FILE fullscan.py ...   also records a perf profile of the worker's scan

The tree (about 2.5 GB, 10 planted test files, 4 of them in ZIPs) is generated once under
BUILD/bench-data and reused while its manifest matches. The scan uses 8 scan threads and
the bypass action, so the tree stays as it is.
"""

import argparse
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import kzroad  # noqa: E402
import kztree  # noqa: E402


def cpu_of(pid):
    """User plus system CPU seconds a process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def readers(build, threads, listfile):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run([os.path.join(build, "tools", "plainread"), str(threads), listfile], check=True,
                       capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    m = dict(kv.split("=") for kv in r.stdout.split())
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return int(m["files"]), int(m["bytes"]), float(m["seconds"]), cpu


def vm_hwm(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def found_plants(man, root, docs):
    paths = [d.get("infectedFilePath", "") for d in docs]
    found = 0
    for p in man["planted"]:
        full = os.path.join(root, p["path"])
        if any(x == full or (p["member"] and x.startswith(full)) for x in paths):
            found += 1
    return found


def daemon_scan(build, root, man, threads, timeout, keep):
    agent = kzroad.Agent(build, prefix="kz_bench", verbosity=4, ini="main=debug_level=4,qaxd_exit_timeout=5")
    try:
        agent.start_evsink()
        agent.start(timeout=120)
        if not agent.wait_command_socket(60):
            raise RuntimeError("no command socket")
        rc, _ = agent.push_global(kzroad.global_policy(scan_threads=threads))
        if rc != 0 and agent.policies_not_built():
            return None
        if rc != 0:
            raise RuntimeError("global policy refused: %d" % rc)
        rc, _ = agent.push_vm(kzroad.vm_policy([root], action=1))
        if rc != 0:
            raise RuntimeError("VM policy refused: %d" % rc)
        mark = len(agent.events)
        perf = None
        if os.environ.get("KZ_FULLSCAN_PERF"):  # a profile of the worker during the scan
            perf = subprocess.Popen(["perf", "record", "--call-graph", os.environ.get("KZ_FULLSCAN_PERF_GRAPH", "fp"), "-F", "2000", "-p", str(agent.worker), "-o",
                                     os.environ["KZ_FULLSCAN_PERF"]], stderr=subprocess.DEVNULL)
            time.sleep(1)
        cpu0 = cpu_of(agent.worker)
        t0 = time.monotonic()
        rc, _ = agent.request(kzroad.RQ_SCAN_MANUAL)
        if rc != 0:
            raise RuntimeError("manual scan refused: %d" % rc)
        ev = agent.wait_event(lambda e: e.get("code") == 1 and e.get("body", "").startswith("9002|"), timeout, mark)
        secs = time.monotonic() - t0
        if perf:
            perf.send_signal(2)
            perf.wait()
        if not ev:
            raise RuntimeError("no scan-stopped event within %ds; agent texts: %s" % (timeout, agent.agent_texts()))
        hwm = vm_hwm(agent.worker)
        cpu = cpu_of(agent.worker) - cpu0
        fields = ev["body"].split("|")
        files = int(fields[5])
        found = found_plants(man, root, agent.detections())
        agent.stop()
        return files, secs, found, hwm, ev["body"], cpu
    finally:
        agent.close(keep=keep)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--files", type=int, default=int(os.environ.get("KZ_FULLSCAN_FILES", "100000")))
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--timeout", type=int, default=1800)
    ap.add_argument("--keep", action="store_true")
    a, _ = ap.parse_known_args(argv)  # `make bench` passes Google Benchmark's options

    data = os.path.join(a.build, "bench-data")
    root = os.path.join(data, "fullscan-tree-%d" % a.files)
    t = time.monotonic()
    man = kztree.generate(root, a.files)
    print("tree: %s: %d files, %.1f MB, %d planted (%.1f s to make or check)"
          % (root, man["files"], man["bytes"] / 1e6, len(man["planted"]), time.monotonic() - t), flush=True)
    listfile = root + ".list"
    with open(listfile, "w") as f:
        f.write("\n".join(kztree.all_files(root)) + "\n")

    readers(a.build, a.threads, listfile)  # warm-up: the page cache holds the tree
    runs = [readers(a.build, a.threads, listfile) for _ in range(2)]
    rf, rb, rs, rcpu = min(runs, key=lambda r: r[2])
    r_fps, r_mbs = rf / rs, rb / rs / 1e6
    print("readers (%d threads):   %9.0f files/s %8.1f MB/s  (%d files in %.2f s, %.1f us CPU a file)"
          % (a.threads, r_fps, r_mbs, rf, rs, rcpu / rf * 1e6))

    missing = kzroad.missing_pieces(a.build)
    if missing:
        print("daemon scan not measured: missing %s" % ", ".join(os.path.relpath(m, a.build) for m in missing))
        return 0
    got = daemon_scan(a.build, root, man, a.threads, a.timeout, a.keep)
    if got is None:
        print("daemon scan not measured: the command bridge does not apply policies yet")
        return 0
    files, secs, found, hwm, text, cpu = got
    d_fps, d_mbs = files / secs, man["bytes"] / secs / 1e6
    print("daemon (%d scan threads): %7.0f files/s %8.1f MB/s  (%d files in %.2f s, %.1f us CPU a file; %s)"
          % (a.threads, d_fps, d_mbs, files, secs, cpu / max(files, 1) * 1e6, text))
    print("planted files found: %d of %d" % (found, len(man["planted"])))
    print("worker peak RSS (VmHWM at the scan's end): %s" % ("%.1f MB" % (hwm / 1e6) if hwm else "unknown"))
    ratio = d_fps / r_fps
    print("ratio daemon/readers files/s: %.3f (goal >= 0.25); CPU a file, readers/daemon: %.3f; load average %.1f"
          % (ratio, (rcpu / rf) / (cpu / max(files, 1)), os.getloadavg()[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
