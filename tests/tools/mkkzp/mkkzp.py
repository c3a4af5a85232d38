#!/usr/bin/env python3
"""Writes plug-in packages (ZIP archives) for the launcher's tests, hostile ones included.

    mkkzp.py OUT ENTRY... [--corrupt-crc NAME] [--size-lie NAME] [--garbage]

ENTRY forms (names are written exactly as given, absolute names and ".." parts included):
    file:NAME=TEXT            regular file, mode 0644
    mode:NAME:OCTAL=TEXT      file with these mode bits (0o4755 for setuid, ...)
    dir:NAME                  folder entry (NAME should end in '/')
    link:NAME=TARGET          symbolic link
    fifo:NAME  chardev:NAME   FIFO, character device
    big:NAME=BYTES            file of BYTES bytes of text
    many:PREFIX=COUNT         COUNT small files PREFIX0 .. PREFIX<COUNT-1>
    dosfile:NAME=TEXT         file written with MS-DOS attributes (no Unix mode)
    src:NAME=PATH             file holding the content of PATH
--corrupt-crc NAME: the stored CRC of NAME no longer matches its data.
--size-lie NAME: NAME claims one byte less than it holds.
--garbage: OUT is not a ZIP archive at all.
"""
import stat
import struct
import sys
import zipfile


def info(name, mode):
    zi = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
    zi.create_system = 3
    zi.external_attr = (mode & 0xFFFF) << 16
    zi.compress_type = zipfile.ZIP_DEFLATED
    return zi


def patch(path, name, crc_xor=0, size_delta=0):
    with zipfile.ZipFile(path) as zf:
        zi = zf.getinfo(name)
        start_dir = zf.start_dir
    data = bytearray(open(path, "rb").read())
    off = zi.header_offset
    crc, comp, size = struct.unpack_from("<III", data, off + 14)
    struct.pack_into("<II", data, off + 14, crc ^ crc_xor, comp)
    struct.pack_into("<I", data, off + 22, size + size_delta)
    pos = start_dir
    while data[pos:pos + 4] == b"PK\x01\x02":
        n, m, k = struct.unpack_from("<HHH", data, pos + 28)
        entry = bytes(data[pos + 46:pos + 46 + n]).decode("utf-8", "replace")
        if entry == name:
            c, cs, s = struct.unpack_from("<III", data, pos + 16)
            struct.pack_into("<III", data, pos + 16, c ^ crc_xor, cs, s + size_delta)
        pos += 46 + n + m + k
    open(path, "wb").write(data)


def main(argv):
    out = argv[1]
    entries, corrupt, lie, garbage = [], [], [], False
    i = 2
    while i < len(argv):
        a = argv[i]
        if a == "--corrupt-crc":
            corrupt.append(argv[i + 1])
            i += 2
            continue
        if a == "--size-lie":
            lie.append(argv[i + 1])
            i += 2
            continue
        if a == "--garbage":
            garbage = True
            i += 1
            continue
        entries.append(a)
        i += 1
    if garbage:
        open(out, "wb").write(b"this is not a zip archive\n" * 10)
        return 0
    with zipfile.ZipFile(out, "w") as zf:
        for e in entries:
            kind, _, rest = e.partition(":")
            name, _, value = rest.partition("=")
            if kind == "file":
                zf.writestr(info(name, stat.S_IFREG | 0o644), value)
            elif kind == "mode":
                nm, _, octal = name.rpartition(":")
                zf.writestr(info(nm, stat.S_IFREG | int(octal, 8)), value)
            elif kind == "dir":
                zi = info(name, stat.S_IFDIR | 0o755)
                zi.external_attr |= 0x10
                zf.writestr(zi, "")
            elif kind == "link":
                zf.writestr(info(name, stat.S_IFLNK | 0o777), value)
            elif kind == "fifo":
                zf.writestr(info(name, stat.S_IFIFO | 0o644), "")
            elif kind == "chardev":
                zf.writestr(info(name, stat.S_IFCHR | 0o644), "")
            elif kind == "big":
                n = int(value)
                line = b"0123456789abcdefghijklmnopqrstuvwxyz\n"
                zf.writestr(info(name, stat.S_IFREG | 0o644), (line * (n // len(line) + 1))[:n])
            elif kind == "many":
                for k in range(int(value)):
                    zf.writestr(info("%s%d" % (name, k), stat.S_IFREG | 0o644), "x%d\n" % k)
            elif kind == "src":
                zf.writestr(info(name, stat.S_IFREG | 0o644), open(value, "rb").read())
            elif kind == "dosfile":
                zi = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
                zi.create_system = 0
                zf.writestr(zi, value)
            else:
                sys.exit("unknown entry kind: " + e)
    for name in corrupt:
        patch(out, name, crc_xor=1)
    for name in lie:
        patch(out, name, size_delta=-1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
