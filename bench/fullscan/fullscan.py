#!/usr/bin/env python3
"""Full-scan benchmark: the daemon's manual scan of a 100,000-file tree, from request 4 on
the command socket to the scan-stopped agent event ("9002|..."), beside in-process plain
readers of the same files, side by side in each round.

    fullscan.py --build BUILD [--files N] [--threads 8] [--rounds 3] [--keep]
    KZ_FULLSCAN_PERF=FILE fullscan.py ...   also records a perf profile of the worker's scan

The tree (about 2.5 GB, 10 planted test files, 4 of them in ZIPs) is generated once under
BUILD/bench-data and reused while its manifest matches. The readers and the daemon use the
same thread count: the daemon's scan threads (multi-threaded scanning on, or off for 1) and
the bypass action, so the tree stays as it is. Each round runs the readers, then the
daemon; the summary gives the median round and the range.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import kzroad  # noqa: E402
import kztree  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """User plus system CPU seconds a process has used (its ended threads included)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_stats(pid):
    """{tid: (cpu seconds, voluntary + involuntary context switches, seconds runnable but
    waiting for a CPU)} of a process now."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            switches = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                runq = int(f.read().split()[1]) / 1e9
            out[int(tid)] = ((int(fields[11]) + int(fields[12])) / TICK, switches, runq)
        except (OSError, ValueError, IndexError):
            pass
    return out


class ThreadWatch:
    """Samples the worker's threads during the scan: a thread that ends keeps its last
    sample, so the walk's own thread (started by the scan) is counted too."""

    def __init__(self, pid):
        self.pid = pid
        self.before = thread_stats(pid)
        self.last = dict(self.before)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.02):
            self.last.update(thread_stats(self.pid))

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.last.update(thread_stats(self.pid))
        new = {t: v for t, v in self.last.items() if t not in self.before}  # the walk's thread
        old = {t: tuple(a - b for a, b in zip(v, self.before[t])) for t, v in self.last.items() if t in self.before}
        return new, old


def readers(build, threads, listfile):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run([os.path.join(build, "tools", "plainread"), str(threads), listfile], check=True,
                       capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    m = dict(kv.split("=") for kv in r.stdout.split())
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    switches = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw)
    return {"files": int(m["files"]), "bytes": int(m["bytes"]), "secs": float(m["seconds"]), "cpu": cpu,
            "switches": switches}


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


def global_policy(threads):
    text = kzroad.global_policy(scan_threads=threads)
    if threads == 1:  # one scan thread: multi-threaded scanning off
        text = text.replace('multiThreadScan="true"', 'multiThreadScan="false"')
    return text


def daemon_scan(build, root, man, threads, timeout, keep):
    agent = kzroad.Agent(build, prefix="kz_bench", verbosity=4, ini="main=debug_level=4,qaxd_exit_timeout=5")
    try:
        agent.start_evsink()
        agent.start(timeout=120)
        if not agent.wait_command_socket(60):
            raise RuntimeError("no command socket")
        rc, _ = agent.push_global(global_policy(threads))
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
            perf = subprocess.Popen(["perf", "record", "--call-graph", os.environ.get("KZ_FULLSCAN_PERF_GRAPH", "fp"),
                                     "-F", "2000", "-p", str(agent.worker), "-o", os.environ["KZ_FULLSCAN_PERF"]],
                                    stderr=subprocess.DEVNULL)
            time.sleep(1)
        cpu0 = cpu_of(agent.worker)
        watch = ThreadWatch(agent.worker)
        t0 = time.monotonic()
        rc, _ = agent.request(kzroad.RQ_SCAN_MANUAL)
        if rc != 0:
            raise RuntimeError("manual scan refused: %d" % rc)
        ev = agent.wait_event(lambda e: e.get("code") == 1 and e.get("body", "").startswith("9002|"), timeout, mark)
        secs = time.monotonic() - t0
        walk, others = watch.finish()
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
        return {"files": files, "secs": secs, "found": found, "hwm": hwm, "text": ev["body"], "cpu": cpu,
                "walk_cpu": sum(v[0] for v in walk.values()), "walk_switches": sum(v[1] for v in walk.values()),
                "other_cpu": sum(v[0] for v in others.values()),
                "walk_runq": sum(v[2] for v in walk.values()), "other_runq": sum(v[2] for v in others.values()),
                "switches": sum(v[1] for v in walk.values()) + sum(v[1] for v in others.values())}
    finally:
        agent.close(keep=keep)


def per_file_us(value, files):
    return value / max(files, 1) * 1e6


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--files", type=int, default=int(os.environ.get("KZ_FULLSCAN_FILES", "100000")))
    ap.add_argument("--threads", type=int, default=int(os.environ.get("KZ_FULLSCAN_THREADS", "8")))
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("KZ_FULLSCAN_ROUNDS", "3")))
    ap.add_argument("--timeout", type=int, default=1800)
    ap.add_argument("--keep", action="store_true")
    a, _ = ap.parse_known_args(argv)  # `make bench` passes Google Benchmark's options
    a.build = os.path.abspath(a.build)

    data = os.path.join(a.build, "bench-data")
    root = os.path.join(data, "fullscan-tree-%d" % a.files)
    t = time.monotonic()
    man = kztree.generate(root, a.files)
    print("tree: %s: %d files, %.1f MB, %d planted (%.1f s to make or check)"
          % (root, man["files"], man["bytes"] / 1e6, len(man["planted"]), time.monotonic() - t), flush=True)
    listfile = root + ".list"
    with open(listfile, "w") as f:
        f.write("\n".join(kztree.all_files(root)) + "\n")
    missing = kzroad.missing_pieces(a.build)
    if missing:
        print("daemon scan not measured: missing %s" % ", ".join(os.path.relpath(m, a.build) for m in missing))
        return 0

    readers(a.build, a.threads, listfile)  # warm-up: the page cache holds the tree
    rounds = []
    for n in range(a.rounds):
        load = os.getloadavg()[0]
        r = readers(a.build, a.threads, listfile)
        d = daemon_scan(a.build, root, man, a.threads, a.timeout, a.keep)
        if d is None:
            print("daemon scan not measured: the command bridge does not apply policies yet")
            return 0
        r_fps, d_fps = r["files"] / r["secs"], d["files"] / d["secs"]
        rounds.append((r, d, r_fps, d_fps, load))
        print("round %d (load %.1f): readers %8.0f files/s (%.2f s, %.1f us CPU a file, %.2f switches a file); "
              "daemon %7.0f files/s (%.2f s, %.1f us CPU a file: walk %.1f, others %.1f; %.2f switches a file, walk %.2f; waiting for a CPU %.1f us a file, walk %.1f; %s); "
              "ratio %.3f" % (n + 1, load, r_fps, r["secs"], per_file_us(r["cpu"], r["files"]),
                              r["switches"] / r["files"], d_fps, d["secs"], per_file_us(d["cpu"], d["files"]),
                              per_file_us(d["walk_cpu"], d["files"]), per_file_us(d["other_cpu"], d["files"]),
                              d["switches"] / max(d["files"], 1), d["walk_switches"] / max(d["files"], 1),
                              per_file_us(d["walk_runq"] + d["other_runq"], d["files"]),
                              per_file_us(d["walk_runq"], d["files"]), d["text"],
                              d_fps / r_fps), flush=True)

    mid = sorted(rounds, key=lambda x: x[3] / x[2])[len(rounds) // 2]
    r, d, r_fps, d_fps, _ = mid
    ratios = [x[3] / x[2] for x in rounds]
    cpu_ratios = [per_file_us(x[1]["cpu"], x[1]["files"]) / per_file_us(x[0]["cpu"], x[0]["files"]) for x in rounds]
    print("readers (%d threads):   %9.0f files/s %8.1f MB/s  (%d files in %.2f s, %.1f us CPU a file)"
          % (a.threads, r_fps, r["bytes"] / r["secs"] / 1e6, r["files"], r["secs"], per_file_us(r["cpu"], r["files"])))
    print("daemon (%d scan threads): %7.0f files/s %8.1f MB/s  (%d files in %.2f s, %.1f us CPU a file; %s)"
          % (a.threads, d_fps, man["bytes"] / d["secs"] / 1e6, d["files"], d["secs"], per_file_us(d["cpu"], d["files"]),
             d["text"]))
    print("planted files found: %s of %d" % ("/".join(str(x[1]["found"]) for x in rounds), len(man["planted"])))
    print("worker peak RSS (VmHWM at the scan's end): %s"
          % ", ".join("%.1f MB" % (x[1]["hwm"] / 1e6) if x[1]["hwm"] else "unknown" for x in rounds))
    print("ratio daemon/readers files/s: %.3f [%.3f-%.3f] (goal >= 0.4 at 8 threads); CPU a file daemon/readers: "
          "%.2f [%.2f-%.2f] (goal <= 2); load average %s"
          % (statistics.median(ratios), min(ratios), max(ratios), statistics.median(cpu_ratios), min(cpu_ratios),
             max(cpu_ratios), " ".join("%.1f" % x[4] for x in rounds)))
    print("daemon files/s by round: %s" % " ".join("%.0f" % x[3] for x in rounds))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
