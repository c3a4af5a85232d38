#!/usr/bin/env python3
"""Reads ELF programs and libraries with readelf and names the hardening each one lacks.

    hardening_check.py PATH...     (a folder: every ELF file in it, one level down too)

Every file must have a read-only relocation table (GNU_RELRO) bound at start (BIND_NOW);
programs must be position-independent; a file must call the stack protector's failure
routine unless its build information shows every unit was compiled with the protector on
(then none of its functions had a buffer to protect). Prints one line per finding,
"<path>: no <what>", and a summary; exits 1 on any finding, 2 when no ELF file was found.
"""
import os
import re
import subprocess
import sys


def readelf(*args):
    out = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, check=False)
    return out.stdout


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def stack_protector_flags_only(path):
    """True when the file's build information names compilations and each ended with the
    stack protector on (the last -f[no-]stack-protector option wins)."""
    producers = [s for s in readelf("--string-dump=.debug_str", path).splitlines() if "GNU C" in s]
    producers += [s for s in readelf("--string-dump=.debug_line_str", path).splitlines() if "GNU C" in s]
    if not producers:
        return False
    for p in producers:
        opts = re.findall(r"-f(?:no-)?stack-protector[\w-]*", p)
        if not opts or opts[-1] not in ("-fstack-protector-strong", "-fstack-protector-all"):
            return False
    return True


def findings(path):
    """What the file lacks, and whether it is a program."""
    missing = []
    segments = readelf("--program-headers", path)
    dynamic = readelf("--dynamic", path)
    program = re.search(r"^\s*INTERP\s", segments, re.M) is not None
    if not re.search(r"^\s*GNU_RELRO\s", segments, re.M):
        missing.append("RELRO")
    if not re.search(r"\(BIND_NOW\)|\(FLAGS\)\s.*\bBIND_NOW\b|\(FLAGS_1\)\s.*\bNOW\b", dynamic):
        missing.append("BIND_NOW")
    if program and not re.search(r"^\s*Type:\s+DYN\b", readelf("--file-header", path), re.M):
        missing.append("PIE")
    if not re.search(r"\b__stack_chk_fail\b", readelf("--dyn-syms", path)) and not stack_protector_flags_only(path):
        missing.append("stack protector")
    return missing, program


def files_of(paths):
    for p in paths:
        if os.path.isdir(p):
            for name in sorted(os.listdir(p)):
                full = os.path.join(p, name)
                if os.path.isdir(full):
                    for sub in sorted(os.listdir(full)):
                        yield os.path.join(full, sub)
                else:
                    yield full
        else:
            yield p


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    programs = libraries = bad = 0
    for path in files_of(argv[1:]):
        if os.path.islink(path) or not os.path.isfile(path) or not is_elf(path):
            continue
        missing, program = findings(path)
        programs += program
        libraries += not program
        for what in missing:
            print("%s: no %s" % (path, what))
        bad += bool(missing)
    print("hardening: %d programs, %d libraries, %d lacking" % (programs, libraries, bad))
    if programs + libraries == 0:
        return 2
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
