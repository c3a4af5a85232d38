#!/usr/bin/env python3
"""The main road as processes: qaxd supervised on a temporary KZ_ROOT, policies and
requests through amctl, agent events through evsink.

    test_road.py [unittest arguments]     exit 77 (skipped) when a piece is not built
"""

import glob
import os
import random
import re
import signal
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kzroad  # noqa: E402
import kztree  # noqa: E402

EICAR = kztree.test_file_bytes()


def is_stop(text):
    return text.startswith("9002|") or text.startswith("9006|") or text.startswith("9003|")


class Road(unittest.TestCase):
    def setUp(self):
        self.agent = kzroad.Agent()
        self.addCleanup(self.agent.close, bool(os.environ.get("KZ_KEEP_ROOT")))
        self.sample = os.path.join(self.agent.root, "sample")

    def up(self, policy_action=3, dirs=None):
        a = self.agent
        a.start_evsink()
        a.start()
        self.assertTrue(a.wait_command_socket(60), "no command socket")
        rc = a.push_global(kzroad.global_policy())[0]
        if rc != 0 and a.policies_not_built():
            self.skipTest("the command bridge does not apply policies yet")
        self.assertEqual(rc, 0)
        self.assertEqual(a.push_vm(kzroad.vm_policy(dirs or [self.sample], action=policy_action))[0], 0)

    def scan(self, timeout=120):
        a = self.agent
        mark = len(a.events)
        rc, _ = a.request(kzroad.RQ_SCAN_MANUAL)
        self.assertEqual(rc, 0, "manual scan refused")
        ev = a.wait_event(lambda e: e.get("code") == 1 and is_stop(e.get("body", "")), timeout, mark)
        self.assertIsNotNone(ev, "no scan-stopped event; texts: %s" % a.agent_texts())
        return ev["body"], mark

    def assert_nothing_left(self):
        a = self.agent
        self.assertTrue(a.stop(30), "qaxd did not stop")
        a.stop_evsink()
        left = [p for p in a.started if kzroad.pid_alive(p)]
        self.assertEqual(left, [], "processes left")
        sockets = [n for n in os.listdir(a.work) if n.startswith(("am_cmd_socket",))]
        self.assertEqual(sockets, [], "command socket left")
        self.assertFalse(os.path.exists(a.pidfile), "pid file left")
        # Working copies and name reservations of the quarantine, temporary twins of
        # replaced files: none outlives the daemon. What a cut left, the next start removed.
        stray = [n for n in os.listdir(a.work) if n.endswith(".tmp")]
        if os.path.isdir(a.qtn_dir):
            stray += [n for n in os.listdir(a.qtn_dir) if not n.endswith((".qtn", ".inf", "qtn_flag"))]
        self.assertEqual(stray, [], "temporary files left")


class WholeScan(Road):
    def test_detects_quarantines_restores_and_reports(self):
        plants = kzroad.sample_tree(self.sample)
        total = kzroad.tree_files(self.sample)
        self.up()
        text, mark = self.scan()
        a = self.agent
        self.assertTrue(a.agent_texts("9001|"), "no scan-started event")
        fields = text.split("|")
        self.assertEqual(fields[0], "9002")
        self.assertEqual(fields[1], "1")  # manual
        self.assertEqual(int(fields[5]), total, text)
        self.assertEqual(int(fields[6]), len(plants), text)

        self.assertTrue(kzroad.wait_for(lambda: len(a.detections()) >= len(plants), 30))
        docs = a.detections()
        self.assertEqual(len(docs), len(plants), docs)
        qids = {}
        long_path = plants[-1][0]
        for path, member, _ in plants:
            want = path + (member or "")
            # A path past the walk's own buffer still reaches scan control in full.
            got = [d for d in docs if d.get("infectedFilePath") == want]
            self.assertEqual(len(got), 1, "documents for %s: %s" % (want, [d.get("infectedFilePath") for d in docs]))
            d = got[0]
            self.assertEqual(d.get("malwareName"), kztree.TEST_NAME)
            self.assertTrue(d.get("quarantineFileId"), d)
            qids[path] = d["quarantineFileId"]
            self.assertFalse(os.path.exists(path), "quarantined file still in the tree: " + path)
            self.assertTrue(os.path.exists(os.path.join(a.qtn_dir, d["quarantineFileId"] + ".qtn")))
        self.assertEqual(len(a.qtn_files()), len(plants))
        # The long path's information file.
        infs = a.qtn_files(".inf")
        self.assertEqual(infs, [qids[long_path] + ".inf"])

        for path, _, data in plants:
            rc, _ = a.request(kzroad.RQ_RESTORE, body=qids[path])
            self.assertEqual(rc, 0, "restore of " + path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, path)

        rc, body = a.request(kzroad.RQ_METRICS, glob=True)
        self.assertEqual(rc, 0)
        ET.fromstring(body)  # parses
        self.assert_nothing_left()


class ScanControl(Road):
    def test_second_scan_refused_and_cancel(self):
        # The engine stand-in holds each of these files for a while: the scan stays busy for
        # eight rounds of the eight scan threads, long enough for two requests under load.
        for i in range(64):
            kztree.write_file(os.path.join(self.sample, "slow%d.txt" % i), b"NOVK-STANDIN:HANG 1500\n")
        self.up()
        a = self.agent
        mark = len(a.events)
        self.assertEqual(a.request(kzroad.RQ_SCAN_MANUAL)[0], 0)
        self.assertIsNotNone(a.wait_event(lambda e: e.get("body", "").startswith("9001|"), 60, mark))
        rc, _ = a.request(kzroad.RQ_SCAN_MANUAL)
        self.assertNotEqual(rc, 0, "a second manual scan of the same VM was accepted")
        self.assertEqual(a.request(kzroad.RQ_SCAN_CANCEL)[0], 0)
        ev = a.wait_event(lambda e: e.get("code") == 1 and is_stop(e.get("body", "")), 60, mark)
        self.assertIsNotNone(ev)
        self.assertTrue(ev["body"].startswith("9006|1|"), ev["body"])
        self.assert_nothing_left()


class Requests(Road):
    def test_baseline_scan_for_a_module_not_here_fails_at_its_start(self):
        # Request 15 asks for an integrity baseline scan (profile 4, scan type 3), which
        # belongs to a module outside this daemon: the task fails at its start with one
        # line, and the executor never walks the host.
        self.up()
        a = self.agent
        mark, log_mark = len(a.events), a.log_size()
        self.assertEqual(a.request(kzroad.RQ_IM_BASELINE)[0], 0)
        ev = a.wait_event(lambda e: e.get("code") == 1 and e.get("body", "").startswith("92"), 60, mark)
        self.assertIsNotNone(ev, "no integrity scan event; texts: %s" % a.agent_texts())
        self.assertEqual(ev["body"], "9208|0|0|starting vm scan failed(rc=-1,task_alive=0)")
        # The daemon writes its log from a queue of its own: the line may come after the event.
        line = "send_qaxd_event_sync(start module ods) failed: -1"
        self.assertTrue(a.wait_log(re.escape(line), 60, log_mark), "no line: " + line)
        log = a.log_text()[log_mark:]
        self.assertEqual(log.count(line), 1)
        # The policy pushed just before still sends its settings to modules that are not
        # loaded, and those lines may land after the mark: only the scan's own module counts.
        for absent in ("QAXD_EVENT_RTSCAN_START_ODS", "unknown profile type", "0x00532000 is not found"):
            self.assertNotIn(absent, log)
        # The VM is free for the next request.
        self.assertEqual(a.request(kzroad.RQ_IM_BASELINE)[0], 0)
        self.assertTrue(kzroad.wait_for(lambda: len(a.agent_texts("9208|")) == 2, 60), a.agent_texts())
        self.assert_nothing_left()


class Leftovers(Road):
    def test_what_a_cut_left_is_removed_at_start_and_not_counted(self):
        # What a worker cut with SIGKILL leaves: quarantine name reservations, working
        # copies, the engine's and the information file's temporaries, and the temporaries
        # of the policy, version and list files. The next start removes them, and the
        # quarantine space they took (3.5 MB against a 2 MB limit) does not stop quarantines.
        a = self.agent
        os.makedirs(a.qtn_dir, exist_ok=True)
        stale_qtn = {"AbC123": 0, "AbC123.qtn.Xy9Zw1": 2 << 20, "QwErTy": 3 << 19, "QwErTy.inf.new": 40}
        for name, size in stale_qtn.items():
            kztree.write_file(os.path.join(a.qtn_dir, name), b"s" * size)
        stale_work = [os.path.join(a.work, n) for n in ("kz_agent.tmp", "KavelinListCDF.tmp", "amgblcfg.xml.tmp")]
        stale_work.append(os.path.join(a.guest, "amvmcfg.xml.tmp"))
        for path in stale_work:
            kztree.write_file(path, b"<cut")
        kztree.write_file(os.path.join(self.sample, "eicar.com"), EICAR)
        a.start_evsink()
        a.start()
        self.assertTrue(a.wait_command_socket(60), "no command socket")
        self.assertEqual(a.push_global(kzroad.global_policy(qtn_space_mb=2))[0], 0)
        self.assertEqual(a.push_vm(kzroad.vm_policy([self.sample]))[0], 0)
        left = [n for n in stale_qtn if os.path.exists(os.path.join(a.qtn_dir, n))]
        left += [p for p in stale_work if os.path.exists(p)]
        self.assertEqual(left, [], "leftovers of the cut still there")
        text, _ = self.scan()
        self.assertTrue(text.startswith("9002|1|"), text)
        self.assertEqual(len(a.qtn_files()), 1, "the detection was not quarantined")
        self.assertNotIn("qtn space check failed", a.log_text())
        self.assert_nothing_left()


def policy_variant(n):
    """Two global policies that differ in every file the daemon writes for them."""
    sha = ("%040x" % (0x1234567 * (n + 1)))
    objs = '<SuspiciousObjects><SuspiciousObject id="1" ruleName="rule%d" filterCRC="%x" sha1="%s" ' \
           'detectedAction="3" sourceType="%d" expireTime="%d"/></SuspiciousObjects>' % (n, 0xabc + n, sha, n % 2, 99 + n)
    return kzroad.global_policy(agent_version="20.0.1.%d" % (1000 + n), extra="").replace(
        "</AmGlobalConfig>", objs + "</AmGlobalConfig>")


# The host's stored VM policy reached the scan cache and scan control.
VM_APPLIED = r"set config for <%s> type 0 .*\n(.*\n)*?.*scanctrl_am_config_add\(\)" % kzroad.HOST_VM


class Cuts(Road):
    """The worker cut while it quarantines and while policies arrive: what it replaced
    holds old or new content, every quarantined copy restores."""

    def stored(self):
        a = self.agent
        out = {}
        for name in ("amgblcfg.xml", "kz_agent.version", "KavelinListCDF.dat", "KavelinListUDF.dat"):
            out[name] = _read(os.path.join(a.work, name))
        out["amvmcfg.xml"] = _read(os.path.join(a.guest, "amvmcfg.xml"))
        # Stored secrets are sealed with a fresh IV on every write.
        if out["amgblcfg.xml"]:
            out["amgblcfg.xml"] = re.sub(rb"\$crypto\$[0-9a-f]+", b"$crypto$", out["amgblcfg.xml"])
        return out

    def cut_during_policy_pushes(self, sig):
        a = self.agent
        self.up(dirs=[self.sample])
        states = []
        for n in (0, 1):
            self.assertEqual(a.push_global(policy_variant(n))[0], 0)
            self.assertEqual(a.push_vm(kzroad.vm_policy([self.sample + str(n)]))[0], 0)
            states.append(self.stored())
        for name in states[0]:
            self.assertNotEqual(states[0][name], states[1][name], name)
        worker = a.worker
        pushed = [0]
        import threading

        stop = threading.Event()

        def pusher():
            n = 0
            while not stop.is_set():
                try:
                    a.push_global(policy_variant(n % 2))
                    a.push_vm(kzroad.vm_policy([self.sample + str(n % 2)]))
                except Exception:
                    return
                n += 1
                pushed[0] = n

        t = threading.Thread(target=pusher)
        t.start()
        kzroad.wait_for(lambda: pushed[0] >= 3 + random.randrange(5), 60)
        os.kill(worker, sig)
        kzroad.wait_for(lambda: not kzroad.pid_alive(worker), 30)
        stop.set()
        t.join(60)
        after = self.stored()
        for name, value in after.items():
            self.assertIn(value, (states[0][name], states[1][name]), "%s torn or lost" % name)
        return worker

    def test_sigkill_during_policy_pushes(self):
        a = self.agent
        self.cut_during_policy_pushes(signal.SIGKILL)
        # SIGKILL ends supervision: the monitor goes too; a new start comes up on the
        # stored policies.
        self.assertTrue(kzroad.wait_for(lambda: not kzroad.pid_alive(a.monitor), 30), "monitor still supervising")
        mark = a.log_size()
        a.start()
        self.assertTrue(a.wait_log(VM_APPLIED, 60, mark), "stored VM policy not applied")
        self.assert_nothing_left()

    def test_crash_signal_during_policy_pushes_restarts(self):
        a = self.agent
        old = self.cut_during_policy_pushes(signal.SIGSEGV)
        new = a.wait_restarted_worker(old, 90)
        self.assertTrue(new, "the monitor did not restart the worker")
        since = a.log_text().rfind("| Pid (%d/" % new)
        self.assertTrue(a.wait_log(VM_APPLIED, 60, since), "policies not re-applied")
        self.assert_nothing_left()

    def cut_during_quarantines(self, sig):
        a = self.agent
        for i in range(300):
            kztree.write_file(os.path.join(self.sample, "d%02d" % (i % 10), "t%03d.com" % i), EICAR)
        self.up()
        worker = a.worker
        mark = len(a.events)
        # Counted from the answer on: the scan does not wait for the client to exit.
        self.assertEqual(a.request_answered(kzroad.RQ_SCAN_MANUAL), 0)
        want = 5 + random.randrange(40)
        self.assertTrue(kzroad.wait_for(lambda: len(a.qtn_files()) >= want, 120), "no quarantine stream")
        os.kill(worker, sig)
        kzroad.wait_for(lambda: not kzroad.pid_alive(worker), 30)
        return worker, mark

    def restore_all(self):
        a = self.agent
        # Nothing is quarantined again while the copies come back.
        self.assertEqual(a.push_vm(kzroad.vm_policy([self.sample], action=1))[0], 0)
        qtns = a.qtn_files()
        self.assertTrue(qtns)
        # Up to all 300 copies: one client for them all, not one client start each.
        answers = a.requests(kzroad.RQ_RESTORE, [q[: -len(".qtn")] for q in qtns])
        failed = [q for q, (rc, _) in zip(qtns, answers) if rc != 0]
        self.assertEqual(failed, [], "restores failed")
        # Every planted file is back (or was never taken), byte for byte.
        for p in glob.glob(os.path.join(self.sample, "d*", "*.com")):
            self.assertEqual(_read(p), EICAR, p)
        self.assertEqual(len(glob.glob(os.path.join(self.sample, "d*", "*.com"))), 300)

    def test_sigkill_during_quarantines(self):
        a = self.agent
        self.cut_during_quarantines(signal.SIGKILL)
        self.assertTrue(kzroad.wait_for(lambda: not kzroad.pid_alive(a.monitor), 30), "monitor still supervising")
        a.start()
        self.assertTrue(a.wait_command_socket(60))
        self.restore_all()
        self.assert_nothing_left()

    def test_crash_signal_during_quarantines_restarts(self):
        a = self.agent
        old, _ = self.cut_during_quarantines(signal.SIGSEGV)
        self.assertTrue(a.wait_restarted_worker(old, 90), "the monitor did not restart the worker")
        self.assertTrue(a.wait_command_socket(60))
        self.restore_all()
        self.assert_nothing_left()


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


if __name__ == "__main__":
    missing = kzroad.missing_pieces()
    if missing:
        print("skipped: not built: %s" % ", ".join(missing))
        sys.exit(77)
    prog = unittest.main(verbosity=2, exit=False)
    r = prog.result
    if r.testsRun and len(r.skipped) == r.testsRun:
        sys.exit(77)
    sys.exit(0 if r.wasSuccessful() else 1)
