"""The README's examples of the filter tools, the launcher and the configuration store, run
as written.

Each example is read from README.md (the indented blocks of its section) and run by bash
from a stand-in of the top folder whose `build`, `tests` and `pakso` lead to the real ones,
so the commands read exactly as a newcomer types them. `mktemp -d` of the examples lands in
a folder of the test's own, removed afterwards.

    test_readme.py filter_tools|launcher|store     (BUILD_DIR names the build folder)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("BUILD_DIR", os.path.join(TOP, "build"))


def readme_blocks(heading):
    """The indented code blocks of the README section with this heading, dedented."""
    lines = open(os.path.join(TOP, "README.md"), encoding="utf-8").read().split("\n")
    start = lines.index("## " + heading)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    blocks, cur = [], None
    for line in lines[start + 1:end]:
        if line.startswith("    "):
            cur = cur if cur is not None else []
            cur.append(line[4:])
        elif line.strip() == "" and cur is not None:
            cur.append("")
        elif cur is not None:
            blocks.append("\n".join(cur).strip("\n") + "\n")
            cur = None
    if cur is not None:
        blocks.append("\n".join(cur).strip("\n") + "\n")
    return blocks


class ReadmeExample(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="readme-top.")
        self.tmp = tempfile.mkdtemp(prefix="readme-tmp.")
        for name, target in (("build", BUILD), ("tests", os.path.join(TOP, "tests")),
                             ("pakso", os.path.join(TOP, "pakso"))):
            os.symlink(target, os.path.join(self.top, name))

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_block(self, block):
        env = {k: v for k, v in os.environ.items() if k != "KZ_ROOT"}
        env["TMPDIR"] = self.tmp
        proc = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=self.top, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, "example failed:\n%s\nstdout:\n%s\nstderr:\n%s"
                         % (block, proc.stdout, proc.stderr))
        return proc.stdout

    def root(self):
        """The one agent root (or work folder) the example made with mktemp -d."""
        made = os.listdir(self.tmp)
        self.assertEqual(len(made), 1, made)
        return os.path.join(self.tmp, made[0])

    def test_filter_tools(self):
        blocks = readme_blocks("The filter tools")
        self.assertIn("kzfc -l", blocks[0])
        out = self.run_block(blocks[0])
        self.assertIn("success.", out)
        root = self.root()
        plain = open(os.path.join(root, "rules.xwf"), "rb").read()
        self.assertGreater(len(plain), 0)
        self.assertEqual(open(os.path.join(root, "secret.xwf"), "rb").read(), plain)
        self.assertGreater(os.path.getsize(os.path.join(root, "kzc.stats")), 0)
        # Loaded, then cleared: the stand-in device is empty again.
        self.assertEqual(os.path.getsize(os.path.join(root, "dev", "kza")), 0)
        check = subprocess.run([sys.executable, os.path.join(TOP, "tests", "tools", "kzx_check.py"),
                                os.path.join(root, "rules.xwf")], env=dict(os.environ, KZ_ROOT=root),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_launcher(self):
        blocks = readme_blocks("The launcher")
        self.assertIn("-i", blocks[0])
        out = self.run_block(blocks[0])
        self.assertIn("hello from Lua", out)
        bin_dir = os.path.join(self.root(), "opt", "kz_agent", "bin")
        self.assertTrue(os.path.isfile(os.path.join(bin_dir, "kza_core", "hello.kze")))
        self.assertTrue(os.path.isfile(os.path.join(bin_dir, "hello-1.kzp.done")))
        self.assertFalse(os.path.exists(os.path.join(bin_dir, "hello-1.kzp")))

    def test_store(self):
        if os.environ.get("KZ_SANITIZE"):
            # A plain C program cannot link the instrumented library of a sanitizer build.
            raise unittest.SkipTest("sanitizer build")
        source, commands = readme_blocks("The configuration store")[:2]
        self.assertIn("pakso_flush", source)
        with open(os.path.join(self.top, "store.c"), "w", encoding="utf-8") as f:
            f.write(source)
        out = self.run_block(commands)
        self.assertIn("timeout was 10", out)
        self.assertIn("<timeout>30</timeout>", out)
        text = open(os.path.join(self.root(), "agent.xml"), encoding="utf-8").read()
        self.assertIn("<timeout>30</timeout>", text)
        self.assertNotIn("10", text)


if __name__ == "__main__":
    case = sys.argv[1] if len(sys.argv) > 1 else None
    suite = unittest.TestSuite()
    if case:
        suite.addTest(ReadmeExample("test_" + case))
    else:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(ReadmeExample))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.skipped and result.wasSuccessful() and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
