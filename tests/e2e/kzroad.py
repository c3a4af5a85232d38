"""The daemon as a whole, for the demo, the end-to-end tests and the full-scan benchmark.

An Agent lays out a temporary KZ_ROOT from the build's agent directory (programs, modules,
development keys, an encrypted feature-set mapping, an ini file, engine patterns in
"../patterns", the host's guest folder), starts qaxd supervised, talks to its command
socket through amctl and listens on its event sockets through evsink. It waits on log
lines and events, never on fixed sleeps, and ends only the processes it started, by pid.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "bench", "fullscan"))
import kztree  # noqa: E402

HOST_VM = "0000-0000-0000"
READY_LINE = "Change QAXD state ready done"

# (feature, module file, module ID) of the main road.
CORE_MODULES = [("CORE", "qaxd_evdispatcher.so", "119000"), ("CORE", "qaxd_cmdhandler.so", "132000")]
AM_MODULES = [
    ("AM", "qaxd_fullscan.so", "232000"),
    ("AM", "libqaxd_kza_rtscan.so", "319000"),
    ("AM", "qaxd_metainv.so", "419000"),
    ("AM", "qaxd_scanctrl.so", "47d000"),
    ("AM", "qaxd_amscan.so", "500400"),
]
ROAD_MODULES = CORE_MODULES + AM_MODULES

# Request codes of the command socket.
RQ_SET_GLOBAL, RQ_SET_VM, RQ_SCAN_MANUAL, RQ_SCAN_CANCEL = 1, 2, 4, 6
RQ_IM_BASELINE, RQ_RESTORE, RQ_METRICS = 15, 17, 22


def build_dir():
    return os.environ.get("BUILD_DIR") or os.path.join(TOP, "build")


def missing_pieces(build=None):
    """What the main road needs from the build and does not find there."""
    build = build or build_dir()
    need = [os.path.join(build, "agent", "qaxd"), os.path.join(build, "tools", "mkmapping"),
            os.path.join(build, "tools", "amctl"),
            os.path.join(build, "tools", "novk-ptnwriter")]
    need += [os.path.join(build, "agent", "lib", m[1]) for m in ROAD_MODULES]
    return [p for p in need if not os.path.exists(p)]


NOT_YET = "not applied yet"  # the bridge's answer while policy application is not built


def wait_for(pred, timeout, step=0.05):
    """Polls pred until it gives a true value (returned) or timeout seconds pass (None)."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            return None
        time.sleep(step)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie child of ours counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# --- policies -------------------------------------------------------------------------


def global_policy(agent_version="20.0.1.1000", qtn_space_mb=512, max_concurrent=2, scan_threads=8, extra=""):
    """The host-wide policy: feature AM on, quarantine limits, cloud query off (with a
    server text, which the conversion requires), multi-threaded scans."""
    return (
        '<AmGlobalConfig agentVersion="%s" threadPoolMode="1" hostId="1" tenantId="1"%s>'
        '<TuvoSetting tesselEnabled="false" tesselServers="https://tessel.invalid:443/" useGlobalScanServer="false"/>'
        '<QuarantineSetting maxQuarantinedSpaceMB="%d" maxGuestQuarantinedSpaceMB="%d" '
        'maxQuarantinedFileSizeBytes="%d"/>'
        '<ScanLimitationSetting maxFileScanSize="0" multiThreadScan="true" multiThreadScanCount="%d"/>'
        '<ScanCacheSettings maxEntriesAM="1000" maxEntriesAMRT="1000" maxEntriesIM="1000" maxConcurrentScans="%d"/>'
        '<Features><Feature name="AM" state="1"/></Features>'
        "</AmGlobalConfig>"
        % (agent_version, extra, qtn_space_mb, qtn_space_mb, 64 << 20, scan_threads, max_concurrent)
    )


def vm_policy(scan_dirs, action=3, scan_compressed=True, config_id=11, extra=""):
    """The host's policy: one configuration for manual scans over scan_dirs (a list),
    archives opened three layers deep; action is the agent's code for every detection kind
    (3 quarantine, 1 pass)."""
    acts = " ".join(
        '%s="%d"' % (k, action)
        for k in ("scanCustomAction1", "scanCustomActionForVirus", "scanCustomActionForTrojan",
                  "scanCustomActionForPacker", "scanCustomActionForSpyware", "scanCustomActionForGeneric",
                  "scanCustomActionForCookie", "scanCustomActionForOtherThreat", "unScannableFileAction")
    )
    items = ",".join(scan_dirs).replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
    return (
        '<AmSecurityConfig tenantId="1"%s>'
        '<AntiMalwares><AntiMalware id="%d" name="Manual" filesToScan="1" scanCompressed="%s" '
        'scanCompressedSmaller="64" scanCompressedNumberOfFiles="100" scanCompressedLayer="3" '
        'scanDirList="1" scanAction="2" scanCustomAction2="%d" %s cpuUsage="3"/></AntiMalwares>'
        '<ScanDirectoryLists><ScanDirectoryList id="1" name="sample" items="%s"/></ScanDirectoryLists>'
        '<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId="%d" antiMalwareType="1"/>'
        "</AntiMalwareAssignments>"
        "</AmSecurityConfig>"
        % (extra, config_id, "true" if scan_compressed else "false", action, acts, items, config_id)
    )


# --- the sample tree ------------------------------------------------------------------


def sample_tree(root):
    """Clean files and the test file plain, in a ZIP, in a ZIP inside a ZIP and under a
    path of more than 1,024 characters. Returns [(path, member or None, bytes)] of the
    planted files (member: the archive layers as scan control shows them after the path,
    "(a(b))" for b inside a)."""
    eicar = kztree.test_file_bytes()
    for i in range(12):
        kztree.write_file(os.path.join(root, "clean", "doc%02d.txt" % i), ("clean file %d\n" % i).encode() * (i + 1))
    kztree.write_file(os.path.join(root, "clean", "bundle.zip"), kztree.zip_bytes([("a.txt", b"plain a\n")]))
    plants = []

    def plant(rel, data, member):
        path = os.path.join(root, rel)
        kztree.write_file(path, data)
        plants.append((path, member, data))

    plant("plain/eicar.com", eicar, None)
    plant("zip/one.zip", kztree.zip_bytes([("readme.txt", b"hello\n"), ("docs/eicar.com", eicar)]), "(docs/eicar.com)")
    inner = kztree.zip_bytes([("eicar.com", eicar)])
    plant("zip/two.zip", kztree.zip_bytes([("inner.zip", inner)]), "(inner.zip(eicar.com))")
    deep = os.path.join(*(["long"] + [c * 200 for c in "abcdef"]))
    plant(os.path.join(deep, "eicar.com"), eicar, None)
    assert len(plants[-1][0]) >= 1024
    return plants


def tree_files(root):
    return sum(len(names) for _, _, names in os.walk(root))


# --- the agent ------------------------------------------------------------------------


class Agent:
    def __init__(self, build=None, prefix="kz_e2e", modules=None, ini="main=debug_level=6,qaxd_exit_timeout=5",
                 verbosity=6):
        self.build = build or build_dir()
        self.root = tempfile.mkdtemp(prefix=prefix + ".", dir=os.environ.get("KZ_E2E_TMP", "/tmp"))
        self.agent = os.path.join(self.root, "opt", "kz_agent")
        self.var = os.path.join(self.root, "var", "opt", "kz_agent")
        self.work = os.path.join(self.var, "am")
        self.guest = os.path.join(self.var, "guests", HOST_VM)
        self.qtn_dir = os.path.join(self.guest, "quarantined")
        self.log = os.path.join(self.work, "kz_am.log")
        self.pidfile = os.path.join(self.work, "kz_am.pid")
        self.modules = modules if modules is not None else ROAD_MODULES
        self.ini = ini
        self.verbosity = verbosity
        self.env = dict(os.environ, KZ_ROOT=self.root)
        self.monitor = self.worker = None
        self.started = []  # pids of every process this object started
        self.evsink = None
        self.events = []
        self._events_cv = threading.Condition()
        try:
            self._layout()
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise

    def _layout(self):
        for d in (self.agent, self.work, os.path.join(self.var, "diag"), os.path.join(self.var, "pattern"),
                  os.path.join(self.var, "patterns"), self.guest, os.path.join(self.root, "var", "run")):
            os.makedirs(d, exist_ok=True)
        shutil.copytree(os.path.join(self.build, "agent"), self.agent, symlinks=True, dirs_exist_ok=True)
        for name in os.listdir(self.agent):
            if name.endswith(".key"):
                os.chmod(os.path.join(self.agent, name), 0o600)
        specs = ["%s:%s:%s:" % m for m in self.modules]
        self.run_tool("mkmapping", [os.path.join(self.work, "feature_set_mapping.cfg")] + specs)
        with open(os.path.join(self.work, "kz_am.ini"), "w") as f:
            f.write(self.ini + "\n")
        cleanup = os.path.join(self.agent, "kz_am.cleanup")
        with open(cleanup, "w") as f:
            f.write("#!/bin/sh\n# Run by the monitor before each start of the worker; nothing to clean here.\nexit 0\n")
        os.chmod(cleanup, 0o755)
        # The engine stand-in's pattern file where the agent installs patterns, and the link
        # in the working folder that an earlier run of the command thread left.
        patterns = os.path.join(self.var, "patterns")
        subprocess.run([self.tool("novk-ptnwriter"), "pattern", patterns, "qxp$sig.", "123", "12", "45"],
                       input=b"", check=True, env=self.env, capture_output=True)
        # The engine-version file scan control fills in.
        with open(os.path.join(self.work, "engines.xml"), "w") as f:
            f.write('<?xml version="1.0"?>\n<Engines>\n  <Engine soname="libnovk.so" version=""/>\n'
                    '  <Engine soname="libqvufe.so" version=""/>\n</Engines>\n')
        for name in os.listdir(patterns):
            link = os.path.join(self.work, name)
            if not os.path.lexists(link):
                os.symlink("../patterns/" + name, link)

    def tool(self, name):
        return os.path.join(self.build, "tools", name)

    def run_tool(self, name, args, **kw):
        return subprocess.run([self.tool(name)] + args, check=True, env=self.env, capture_output=True, **kw)

    # --- the daemon -------------------------------------------------------------------

    def log_text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_log(self, pattern, timeout=60, after=0):
        """Waits for a log line matching pattern (a regular expression) beyond byte offset
        after; returns the match."""
        rx = re.compile(pattern)
        return wait_for(lambda: rx.search(self.log_text(), after), timeout)

    def log_size(self):
        try:
            return os.path.getsize(self.log)
        except OSError:
            return 0

    def start(self, timeout=60, ready=True):
        """Starts qaxd supervised and waits until the worker is ready."""
        after = self.log_size()
        r = subprocess.run([os.path.join(self.agent, "qaxd"), "-v", str(self.verbosity), "-P", "1"], cwd=self.work, env=self.env,
                           capture_output=True)
        if r.returncode != 0:
            raise RuntimeError("qaxd did not start: %d %s" % (r.returncode, r.stderr.decode(errors="replace")))
        self.monitor = int(wait_for(lambda: _read(self.pidfile), timeout) or 0) or None
        if self.monitor:
            self.started.append(self.monitor)
        if ready and not self.wait_log(re.escape(READY_LINE), timeout, after):
            raise RuntimeError("qaxd did not come up; log tail:\n" + self.log_text()[-3000:])
        self.worker = self.find_worker(after)
        return self

    def find_worker(self, after=0):
        found = re.findall(r"\| Pid \((\d+)/\d+\) using parameter dir", self.log_text()[after:])
        if found:
            pid = int(found[-1])
            self.started.append(pid)
            return pid
        return None

    def wait_restarted_worker(self, old, timeout=60):
        """After the worker died of a crash signal: waits for the next worker to be ready."""
        def next_ready():
            text = self.log_text()
            m = list(re.finditer(r"\| Pid \((\d+)/\d+\) using parameter dir", text))
            if not m or int(m[-1].group(1)) == old:
                return None
            return READY_LINE in text[m[-1].end():] and int(m[-1].group(1))
        pid = wait_for(next_ready, timeout)
        if pid:
            self.worker = pid
            self.started.append(pid)
        return pid

    def stop(self, timeout=30):
        """SIGTERM to the monitor; waits until the monitor and its worker are gone."""
        if self.monitor and pid_alive(self.monitor):
            os.kill(self.monitor, signal.SIGTERM)
        ok = wait_for(lambda: not any(p and pid_alive(p) for p in (self.monitor, self.worker)), timeout)
        return bool(ok)

    def kill_all(self):
        for pid in reversed(self.started):
            if pid_alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        wait_for(lambda: not any(pid_alive(p) for p in self.started), 10)

    def close(self, keep=False):
        self.stop_evsink()
        self.kill_all()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close(keep=bool(os.environ.get("KZ_KEEP_ROOT")))

    # --- command socket ----------------------------------------------------------------

    # amctl's line before each answer's body.
    _ANSWER = re.compile(rb"seq=\d+ result=(-?\d+) len=(\d+)\n?")

    def _amctl_args(self, code, vm=None):
        args = [self.tool("amctl"), "-s", os.path.join(self.work, "am_cmd_socket"), "-c", str(code)]
        if vm:
            args += ["-v", vm]
        return args

    def request(self, code, vm=HOST_VM, body=None, body_file=None, glob=False, timeout=120):
        """One request through amctl; returns (result, body bytes)."""
        args = self._amctl_args(code, None if glob else vm)
        if glob:
            args += ["-g"]
        if body_file:
            args += ["-f", body_file]
        elif body is not None:
            args += ["-b", body]
        r = subprocess.run(args, env=self.env, capture_output=True, timeout=timeout)
        m = self._ANSWER.match(r.stdout)
        if not m:
            raise RuntimeError("amctl %d: %s %s" % (code, r.stdout[:200], r.stderr[:400]))
        return int(m.group(1)), r.stdout[m.end() : m.end() + int(m.group(2))]

    def request_answered(self, code, vm=HOST_VM, timeout=120):
        """One request without a body; returns its result as soon as the answer arrives,
        not when the client has exited (slow in sanitizer builds, while the daemon's work
        goes on)."""
        import select

        args = self._amctl_args(code, vm)
        p = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = p.stdout.readline() if select.select([p.stdout], [], [], timeout)[0] else b""
        threading.Thread(target=lambda: (p.stdout.read(), p.wait()), daemon=True).start()
        m = self._ANSWER.match(line)
        if not m:
            raise RuntimeError("amctl %d: no answer: %r" % (code, line[:200]))
        return int(m.group(1))

    def requests(self, code, bodies, vm=HOST_VM):
        """One request per body, in order, on one connection (one client start for the
        batch); returns [(result, body bytes)], one per request answered."""
        args = self._amctl_args(code, vm)
        for body in bodies:
            args += ["-b", body]
        r = subprocess.run(args, env=self.env, capture_output=True, timeout=120 + len(bodies))
        out, pos = [], 0
        while pos < len(r.stdout):
            m = self._ANSWER.match(r.stdout, pos)
            if not m:
                break
            rc, n = int(m.group(1)), int(m.group(2))
            body = r.stdout[m.end() : m.end() + n] if rc == 0 else b""
            pos = m.end() + len(body) + (1 if body else 0)
            out.append((rc, body))
        if len(out) != len(bodies):
            raise RuntimeError("amctl %d: %d of %d answered: %s" % (code, len(out), len(bodies), r.stderr[:400]))
        return out

    def push_global(self, xml):
        return self.request(RQ_SET_GLOBAL, body=xml, glob=True)

    def policies_not_built(self):
        # The log thread writes the refusal a moment after the answer.
        return bool(wait_for(lambda: NOT_YET in self.log_text(), 5))

    def push_vm(self, xml, vm=HOST_VM):
        return self.request(RQ_SET_VM, vm=vm, body=xml)

    def wait_command_socket(self, timeout=60):
        """Waits until the command socket takes connections: after a crash the dead
        worker's socket file stays until the next worker binds a new one."""
        import socket

        path = os.path.join(self.work, "am_cmd_socket")

        def accepting():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                try:
                    s.connect(path)
                except OSError:
                    return False
                return True

        return wait_for(accepting, timeout)

    # --- event sockets -----------------------------------------------------------------

    def start_evsink(self, timeout=30):
        """Listens on the event sockets, which the worker finds beside its working folder."""
        if not os.path.exists(self.tool("evsink")):
            self._listen_here()
            return
        p = subprocess.Popen([self.tool("evsink"), "-d", self.var], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.evsink = p
        self.started.append(p.pid)
        line = p.stderr.readline()
        if b"ready" not in line:
            raise RuntimeError("evsink did not start: %r" % line)
        threading.Thread(target=self._read_events, daemon=True).start()

    def _listen_here(self):
        """The event sockets served in this process, where the build has no evsink."""
        import socket
        import struct

        def serve(conn, channel):
            def read(n):
                buf = b""
                while len(buf) < n:
                    got = conn.recv(n - len(buf))
                    if not got:
                        return None
                    buf += got
                return buf

            while True:
                hdr = read(68)
                if not hdr:
                    return
                version, seq, code = struct.unpack_from("=III", hdr)
                (length,) = struct.unpack_from("=I", hdr, 60)
                body = read(length) if length else b""
                ev = {"channel": channel, "version": version, "seq": seq, "code": code,
                      "vm": hdr[12:60].split(b"\0")[0].decode(errors="replace"), "data_len": length}
                try:
                    ev["body"] = body.decode()
                except UnicodeDecodeError:
                    ev["body_hex"] = body.hex()
                with self._events_cv:
                    self.events.append(ev)
                    self._events_cv.notify_all()

        def accept(sock, channel):
            while True:
                try:
                    conn, _ = sock.accept()
                except OSError:
                    return
                threading.Thread(target=serve, args=(conn, channel), daemon=True).start()

        self._listeners = []
        for channel in ("am", "ac"):
            path = os.path.join(self.var, "event_socket_" + channel)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.listen(8)
            self._listeners.append(s)
            threading.Thread(target=accept, args=(s, channel), daemon=True).start()

    def _read_events(self):
        for raw in self.evsink.stdout:
            try:
                ev = json.loads(raw)
            except ValueError:
                ev = {"bad": raw.decode(errors="replace")}
            with self._events_cv:
                self.events.append(ev)
                self._events_cv.notify_all()

    def stop_evsink(self):
        for s in getattr(self, "_listeners", []):
            s.close()
        self._listeners = []
        if self.evsink and self.evsink.poll() is None:
            self.evsink.terminate()
            try:
                self.evsink.wait(10)
            except subprocess.TimeoutExpired:
                self.evsink.kill()
                self.evsink.wait()

    def wait_event(self, pred, timeout=60, start=0):
        """Waits for an event (at or after index start) for which pred is true; returns it."""
        end = time.monotonic() + timeout
        with self._events_cv:
            while True:
                for ev in self.events[start:]:
                    if pred(ev):
                        return ev
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._events_cv.wait(left)

    def agent_texts(self, prefix=None):
        with self._events_cv:
            out = [ev.get("body", "") for ev in self.events if ev.get("code") == 1]
        return [t for t in out if prefix is None or t.startswith(prefix)]

    def detections(self):
        """The anti-malware event documents received, each as a dict of its attributes."""
        with self._events_cv:
            bodies = [ev.get("body", "") for ev in self.events if ev.get("code") == 2]
        return [parse_attrs(b) for b in bodies]

    # --- quarantine --------------------------------------------------------------------

    def qtn_files(self, ext=".qtn"):
        try:
            return sorted(n for n in os.listdir(self.qtn_dir) if n.endswith(ext))
        except OSError:
            return []


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def parse_attrs(xml):
    """The attributes of a document's root element as a dict (values unescaped)."""
    import xml.etree.ElementTree as ET

    try:
        return dict(ET.fromstring(xml).attrib)
    except ET.ParseError:
        return {"_unparsed": xml}


def scan_done_text(texts):
    """The first scan-stopped text of a completed anti-malware scan ("9002|...")."""
    for t in texts:
        if t.startswith("9002|"):
            return t
    return None
