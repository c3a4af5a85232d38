#!/usr/bin/env python3
"""Where the worker's CPU went during a full scan, from a perf profile with call stacks
(KZ_FULLSCAN_PERF=FILE KZ_FULLSCAN_PERF_GRAPH=dwarf,16384 fullscan.py ...):

    profile_summary.py FILE

Each sample is put in the first of these classes its stack matches, innermost frames
first: hand-off (the pool's queue, futexes, condition waits, the executor's hand-off and
back-pressure), reading (the kernel reading file bytes, and pread), engine (the engine
stand-in and scan control's per-file work), walker (the walk's own work: directories,
opens, status), closing (closing descriptors), events (the event chain between the
modules: dispatcher, per-file service, requests, allocation), other.
"""

import collections
import subprocess
import sys

CLASSES = [
    ("hand-off", ("futex", "g_thread_pool", "g_async_queue", "pthread_cond", "handoff_", "nudge", "wait_for_workers",
                  "try_claim", "wake_one", "g_cond_", "g_mutex_", "__lll_lock", "schedule", "finish_task_switch",
                  "try_to_wake_up")),
    ("reading", ("pread", "__libc_read", "ksys_read", "ksys_pread", "vfs_read", "filemap_", "_copy_to_iter",
                 "copy_page_to_iter", "ext4_file_read_iter")),
    ("engine", ("novk::", "ZEScanResource", "ZEResourceDataType", "ZEOpenResource", "SniffDataType", "LayerPass",
                "Automaton", "am_engine_", "sctrl_", "sapscan", "file_in_exclude_table", "EVP_")),
    ("walker", ("listDir", "queue_file", "walk_task", "init_walked_priv", "take_slot", "getdents", "readdir",
                "openat", "fstatat", "newfstat", "do_sys_open", "path_openat")),
    ("closing", ("__close", "close_fd", "__fput", "fput", "closedir")),
    ("events", ("send_qaxd_event", "EventDispatcher", "Amscan", "qaxd_event_", "EventDispatchResult",
                "kza_rtscan_scan_file", "make_scan_request", "malloc", "free", "calloc")),
]


def classify(stack):
    for name, keys in CLASSES:
        for frame in stack:
            if any(k in frame for k in keys):
                return name
    return "other"


def main(argv):
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    # The symbols are printed only beside the addresses ("ADDR SYMBOL" a frame).
    out = subprocess.run(["perf", "script", "-i", argv[0], "-F", "tid,ip,sym"], capture_output=True,
                         text=True).stdout
    samples = []  # (tid, frames innermost first)
    tid, stack = None, []
    for line in out.splitlines() + [""]:
        if not line.strip():
            if tid is not None and stack:
                samples.append((tid, stack))
            tid, stack = None, []
        elif line.startswith("\t"):  # a frame; the sample line may begin with blanks
            parts = line.split(None, 1)
            stack.append(parts[1] if len(parts) > 1 else "[unknown]")
        else:
            tid, stack = line.split()[0], []
    if not samples:
        print("no samples")
        return 1
    # The walk's thread: the one whose stacks hold the task thread's body.
    walker = {t for t, s in samples if any("kza_rtscan_do_task_thread" in f or "listDir" in f for f in s)}
    for title, chosen in (("all threads", samples), ("the walk's thread", [x for x in samples if x[0] in walker]),
                          ("the other threads", [x for x in samples if x[0] not in walker])):
        counts = collections.Counter(classify(s) for _, s in chosen)
        inner = collections.Counter(s[0] for _, s in chosen)
        total = max(len(chosen), 1)
        print("%s: %d samples" % (title, len(chosen)))
        for name, _ in CLASSES + [("other", ())]:
            print("  %-9s %5.1f%%" % (name, 100.0 * counts[name] / total))
        print("  innermost: " + ", ".join("%s %.1f%%" % (n, 100.0 * c / total) for n, c in inner.most_common(8)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
