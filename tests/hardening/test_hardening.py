#!/usr/bin/env python3
"""The hardening check over the agent directory, and over fixtures each lacking one flag."""
import os
import subprocess
import sys
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "hardening_check.py")


def check(*paths):
    r = subprocess.run([sys.executable, CHECK, *paths], capture_output=True, text=True, check=False)
    return r.returncode, r.stdout


class AgentDirectory(unittest.TestCase):
    def test_every_program_and_library_is_hardened(self):
        agent = os.environ["KZ_AGENT_DIR"]
        rc, out = check(agent)
        self.assertEqual(rc, 0, out)
        # The four programs and the libraries and modules were all read.
        self.assertRegex(out, r"hardening: 4 programs, [1-9][0-9]* libraries, 0 lacking")


class Fixtures(unittest.TestCase):
    def test_each_missing_flag_is_named(self):
        fixtures = os.environ["KZ_FIXTURE_DIR"]
        cases = [
            ("ok", []),
            ("norelro", ["RELRO"]),
            ("lazy", ["BIND_NOW"]),
            ("nopie", ["PIE"]),
            ("nossp", ["stack protector"]),
        ]
        for kind, missing in cases:
            with self.subTest(kind=kind):
                path = os.path.join(fixtures, "hardening_" + kind)
                rc, out = check(path)
                found = [line.split(": no ", 1)[1] for line in out.splitlines() if ": no " in line]
                self.assertEqual(found, missing, out)
                self.assertEqual(rc, 1 if missing else 0, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
