#!/usr/bin/env python3
"""Prints the entries of a suspicious-object list file, one line each:
crc source action expire sha1hex rulename; exit 1 when the file is malformed."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
if len(data) < 4:
    sys.exit(1)
(count,) = struct.unpack_from("=I", data, 0)
if len(data) != 4 + 64 * count:
    sys.exit(1)
for i in range(count):
    crc, source, action, reserved, expire = struct.unpack_from("=IIIIq", data, 4 + 64 * i)
    sha1 = data[4 + 64 * i + 24 : 4 + 64 * i + 44].hex()
    name = data[4 + 64 * i + 44 : 4 + 64 * i + 61]
    if reserved != 0 or name[16] != 0 or data[4 + 64 * i + 61 : 4 + 64 * i + 64] != b"\0\0\0":
        sys.exit(1)
    print("%x %d %d %d %s %s" % (crc, source, action, expire, sha1, name.split(b"\0")[0].decode()))
