#!/usr/bin/env python3
"""Encrypts a rule document for kzc without the compiler's code.

    kzc_encrypt.py [--key KEYFILE] [--salt HEX32] IN OUT

The output is "Salted__", a 16-byte salt and the AES-256-CBC ciphertext (PKCS#7
padding) of IN. Key and IV come from PBKDF2-HMAC-SHA512 over the 32-byte password (the
"password=" line of KEYFILE, default $KZ_ROOT/opt/kz_agent/kzx.key), the salt and 1000
rounds; the body is enciphered by `openssl enc -aes-256-cbc -nosalt -K -iv`.
"""
import argparse
import hashlib
import os
import subprocess
import sys


def password(keyfile):
    with open(keyfile, encoding="ascii") as f:
        for line in f:
            if line.startswith("password="):
                pw = bytes.fromhex(line[len("password="):].strip())
                if len(pw) != 32:
                    raise SystemExit("password= must hold 64 hexadecimal digits")
                return pw
    raise SystemExit("no password= line in %s" % keyfile)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--key", help="key file (default $KZ_ROOT/opt/kz_agent/kzx.key)")
    ap.add_argument("--salt", help="16 salt bytes in hex (default: random)")
    ap.add_argument("input")
    ap.add_argument("output")
    args = ap.parse_args()
    keyfile = args.key or os.environ.get("KZ_ROOT", "") + "/opt/kz_agent/kzx.key"
    salt = bytes.fromhex(args.salt) if args.salt else os.urandom(16)
    if len(salt) != 16:
        raise SystemExit("the salt has 16 bytes")
    derived = hashlib.pbkdf2_hmac("sha512", password(keyfile), salt, 1000, 48)
    key, iv = derived[:32], derived[32:]
    with open(args.input, "rb") as f:
        body = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-nosalt", "-K", key.hex(), "-iv", iv.hex()],
                              stdin=f, stdout=subprocess.PIPE, check=True).stdout
    with open(args.output, "wb") as f:
        f.write(b"Salted__" + salt + body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
