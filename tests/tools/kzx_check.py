#!/usr/bin/env python3
"""Independent checker of compiled filter files (.xwf).

Written from the file's layout tables, not from the compiler's headers: it walks the
file record by record, unscrambles it with the key setting, and checks the trailing
magic, the header, every pad (zero) and mark in order, counts and extents, the SHA-1
over exactly the hashed items, zero pointer and reserved fields, and that no bytes are
left over. It prints a JSON summary (counts, offsets, settings, decoded records) and
exits 0, or prints the problems and exits 1.

The pattern automata are checked as well (unless --layout-only): next-state entries of
the dense rows (target state x 4, + 2 one-way, + 1 accepting) name a state and carry
its flags, A-Z answer like a-z; one-way lists hold folded bytes in ascending order with
valid targets and end in 256, back to back; fail entries (target x 2, + 1 one-way) name
a state, the root's is 0, and every fail chain reaches a dense state; every rule list
starts within the list slots, ends with bit 3 there, and the lists cover the slots back
to back; bit 5 marks lists of equal pattern lengths; slot 0 is empty; counter entries
name rule slots. So are the packet tables (unless --layout-only): the slices of packet
rules and logging-policy fields lie inside the MAC, port and address tables, schedule
and context indexes exist, policies use at most 20 fields with entry 0 the frame field,
and both tables are in their sort order.

Records 7 to 12, 20 and 25 are checked against each other as a compiler writes them
(unless --layout-only): the filters per application type, the types and reserved bits
of the type rules, dynamic port numbers, contexts and instruction opcodes.

The payload records are checked as well (unless --layout-only): lexer instructions
name existing types, literal strings, expressions, byte sets, pool texts and indexes;
literal strings hold their pattern and its shift table; event rules are sorted and
indexed; no internal jump is left unresolved. With --compiled every rule slot of the
tags must also name a filter of the file, code and a pattern inside the pool.

With --expect the summary must also hold the values of a JSON file written by hand
beside a rule document: {"equal": {PATH: VALUE}, "contains": {PATH: [ELEMENT]}}, PATH
dotted through keys, list indexes and "tagN" (the record or automaton of tag N).

    kzx_check.py [--key KEYFILE] [--mini] [--layout-only] [--compiled] [--expect FILE] FILE

The key file defaults to $KZ_ROOT/opt/kz_agent/kzx.key ("scramble=" nine 8-digit
hexadecimal words).
"""
import argparse
import hashlib
import ipaddress
import json
import os
import struct
import sys

MAGIC = 0xACFEEDAC
REVISION = 5058
VERSION = (12, 6, 0, 4123)


class Bad(Exception):
    pass


def load_key(path):
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.startswith("scramble="):
                words = line[len("scramble="):].replace(",", " ").split()
                if len(words) != 9 or any(len(w) != 8 for w in words):
                    raise Bad("scramble= needs nine words of 8 hex digits")
                return [int(w, 16) for w in words]
    raise Bad("no scramble= line in %s" % path)


def unscramble(data, key):
    """Per byte c: k += key[i]; p = c ^ (k & 255); k += p; i = (i + 1) % 9."""
    out = bytearray(data)
    k = 0
    i = 0
    for j, c in enumerate(data):
        k = (k + key[i]) & 0xFFFFFFFF
        p = c ^ (k & 0xFF)
        out[j] = p
        k = (k + p) & 0xFFFFFFFF
        i = 0 if i == 8 else i + 1
    return bytes(out)


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def i16(b, o):
    return struct.unpack_from("<h", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def i32(b, o):
    return struct.unpack_from("<i", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def check_fields(problems, name, rec, fields, size):
    """fields: (offset, width, label, expect) with expect None (any), 0, or a value.
    Bytes no field covers are reserved and must be zero."""
    covered = bytearray(size)
    for off, width, label, expect in fields:
        for x in range(off, off + width):
            covered[x] = 1
        if expect is None:
            continue
        val = int.from_bytes(rec[off:off + width], "little")
        if val != expect:
            problems.append("%s +%d (%s) is %#x, expected %#x" % (name, off, label, val, expect))
    for x in range(size):
        if not covered[x] and rec[x] != 0:
            problems.append("%s reserved byte +%d is %#x" % (name, x, rec[x]))
            break


# kzx_config (record 1), offsets and widths of the layout table.
CONFIG_FIELDS = [
    (0, 4, "revision", REVISION), (4, 4, "zero", 0), (8, 4, "major", VERSION[0]),
    (12, 4, "minor", VERSION[1]), (16, 4, "patch", VERSION[2]), (20, 4, "build", VERSION[3]),
    (24, 4, "zero", 0), (28, 20, "hash", None), (48, 4, "mini length", None),
    (52, 4, "settings slots", 1024), (56, 4096, "settings", None), (4152, 4, "micro count", None),
    (4156, 128, "micro index", None), (4284, 4, "zero", 0), (4288, 8, "pointer table A", 0),
    (4296, 8, "pointer table B", 0), (4304, 8, "pointer log policies", 0),
    (4312, 4, "log-policy count", None), (4316, 4, "zero", 0), (4320, 8, "pointer netcfg", 0),
    (4328, 8, "pointer fset", 0), (4336, 8, "zero", 0),
]


def tagauto_fields(base):
    f = [(0, 8, "dense", 0), (8, 8, "one-way index", 0), (16, 8, "one-way list", 0),
         (24, 4, "one-way entries", None), (28, 4, "zero", 0), (32, 8, "fail", 0),
         (40, 4, "total states", None), (44, 4, "zero", 0), (48, 8, "first-rule", 0),
         (56, 8, "rules", 0), (64, 8, "side", 0), (72, 8, "counters", 0)]
    f += [(80 + 4 * j, 4, "word", None) for j in range(8)]
    return [(base + o, w, l, e) for o, w, l, e in f]


FSET_FIELDS = [(0, 4, "magic", MAGIC), (4, 4, "tag count", None)]
for _t in range(16):
    FSET_FIELDS += tagauto_fields(8 + 112 * _t)
FSET_FIELDS += [
    (1800, 4, "types", None), (1808, 8, "ptr r7", 0), (1816, 8, "ptr r8", 0), (1824, 8, "ptr r9", 0),
    (1832, 4, "globals", None), (1840, 8, "ptr r10", 0), (1848, 4, "ctrules", None),
    (1856, 8, "ptr r11", 0), (1864, 1024, "first rule per type", None), (2888, 8, "zero", 0),
    (2896, 4, "dynamic ports", None), (2904, 8, "ptr r12", 0), (2912, 4, "filters", None),
    (2920, 8, "ptr r30", 0), (2928, 8, "ptr pool", 0), (2936, 4, "pool size", None),
    (2940, 36, "log bands", None), (2976, 2, "option sets", None), (2984, 8, "ptr option sets", 0),
    (2992, 4, "option bytes", None), (3000, 8, "ptr uri options", 0), (3008, 8, "ptr r23", 0),
    (3016, 4, "events", None), (3024, 8, "ptr r24", 0), (3032, 4, "event rules", None),
    (3040, 8, "ptr r26", 0), (3048, 4, "lexer instructions", None), (3056, 8, "ptr r25", 0),
    (3064, 4, "instructions", None), (3072, 8, "ptr r27", 0), (3080, 4, "byte sets", None),
    (3088, 8, "ptr r28", 0), (3096, 4, "regexes", None), (3104, 8, "ptr r29", 0),
    (3112, 4, "literals", None), (3116, 4, "contexts", None), (3120, 8, "ptr r20", 0),
    (3128, 8, "ptr r21", 0), (3136, 8, "ptr r22", 0), (3144, 4, "debug flags", None),
    (3148, 4, "zero", 0),
]

NETCFG_FIELDS = []
for _e in range(7):
    NETCFG_FIELDS += [(16 * _e, 8, "pointer", 0), (16 * _e + 8, 4, "count", None),
                      (16 * _e + 12, 4, "zero", 0)]

URIOPT_FIELDS = [(0, 32, "raw", None), (32, 32, "uri", None), (64, 32, "query", None)]
URIOPT_FIELDS += [(o, 2, "u16", None) for o in (96, 98, 102, 104, 106, 110, 112, 114, 116, 118)]
URIOPT_FIELDS += [(100, 1, "flags", None), (101, 1, "zero", 0), (108, 2, "zero", 0), (120, 2, "zero", 0)]
URIOPT_WORDS = [(96, "max_pathdepth"), (98, "max_pathlen"), (102, "detect_pathdepth"), (104, "detect_traversal"),
                (106, "detect_illegalchar"), (110, "detect_invalidutf8"), (112, "detect_invalidhex"),
                (114, "detect_uripathlen"), (116, "detect_disabledchar"), (118, "detect_doubledecode")]


def decode_ifconfig(rec):
    vals = list(struct.unpack_from("<12I", rec, 0))
    names = ["EnableTCPStatefulInspection", "EnableTCPStatefulLogging", "EnableUDPStatefulInspection",
             "EnableUDPStatefulLogging", "EnableICMPStatefulInspection", "EnableICMPStatefulLogging",
             "IncomingConnectionLimit", "OutgoingConnectionLimit", "HalfOpenConnectionLimit",
             "DenyFragmentedPackets", "DenyTcpEcnFlags"]
    d = {"n": vals[0]}
    d.update(dict(zip(names, vals[1:])))
    return d


def decode_fltdef(rec):
    return {"ctype": u16(rec, 0), "seq": u16(rec, 2), "init": u16(rec, 4), "id": u32(rec, 8),
            "context": u32(rec, 12), "interfaces": u32(rec, 16), "pg": u16(rec, 20),
            "flags24": rec[24], "flags25": rec[25], "schedbits": rec[26:47].hex(),
            "start": [u16(rec, o) for o in (50, 52, 54, 56, 58, 60)], "negated": rec[62],
            "end": [u16(rec, o) for o in (64, 66, 68, 70, 72, 74)], "pdu_interval": u32(rec, 80),
            "poolsize": u32(rec, 88)}


# ---- application types, contexts and instructions (records 7 to 12, 20, 25) ----

def decode_u32(rec):
    return u32(rec, 0)


def decode_ctrule(rec):
    """Record 11: ports, interfaces, address, flags (0 TLS, 1 inbound, 2 TCP, 3 UDP,
    4 ICMP, 5-6 pattern tags, 7 sslUmKey), more than 10000 ports, ICMP type, TLS id,
    internal type, init code links; +26 and +27 are reserved."""
    return {"lo": u32(rec, 0), "hi": u32(rec, 4), "interfaces": u32(rec, 8), "ip": u32(rec, 12),
            "flags": rec[16], "many": rec[17], "icmp_type": u16(rec, 18), "tls_id": u32(rec, 20),
            "type": u16(rec, 24), "reserved": u16(rec, 26), "fwd": u32(rec, 28), "bwd": u32(rec, 32)}


def decode_dynport(rec):
    """Record 12: (manager port id, dynamic port number)."""
    return {"kzm_id": u32(rec, 0), "port": u32(rec, 4)}


def decode_context(rec):
    return {"id": u32(rec, 0), "cache": u32(rec, 4), "reserved": rec[8:20].hex(), "subtree": u32(rec, 20),
            "code": u32(rec, 24), "on_context": u32(rec, 28), "var": u32(rec, 32), "flags": u32(rec, 36)}


def decode_subop(rec):
    """Record 25: opcode, flags (D in bits 0-3, bit 4 S and bit 5 T are registers),
    a zero byte, S, T."""
    return {"op": u16(rec, 0), "flags": rec[2], "d": rec[2] & 15, "zero": rec[3], "s": u32(rec, 4),
            "t": u32(rec, 8)}


# The rule machine's opcodes (and their negated forms).
OPCODES = set(range(0, 20)) | set(range(21, 39)) | set(range(42, 47)) | set(range(49, 66)) | \
    {67, 68} | set(range(70, 121)) | {130, 131, 133, 134, 135, 136, 137, 138, 163, 165, 166, 189}


def check_apptypes_and_code(summary, problems):
    """Consistency of records 7 to 12, 20 and 25 with each other and with the counts."""
    recs = {r["tag"]: r.get("entries", []) for r in summary["records"]}
    counts = summary["counts"]
    ntypes = counts["types"]
    first, nflt = recs.get(7, []), recs.get(8, [])
    at = 1
    for t in range(ntypes):
        if first[t] != at:
            problems.append("type %d: first filter %d, expected %d" % (t, first[t], at))
        at += nflt[t]
    if ntypes and at != counts["filters"]:
        problems.append("filters per type add up to %d, the file has %d" % (at, counts["filters"]))
    for i, r in enumerate(recs.get(11, [])):
        if r["reserved"] or r["many"] & ~1:
            problems.append("application-type rule %d has reserved bits set" % i)
        if r["type"] >= max(ntypes, 1):
            problems.append("application-type rule %d names type %d of %d" % (i, r["type"], ntypes))
    for i, d in enumerate(recs.get(12, [])):
        if d["port"] != 0 and d["port"] < 65537:
            problems.append("dynamic port pair %d has port %d below 65537" % (i, d["port"]))
    ops = recs.get(25, [])
    nctx = counts["contexts"]
    for i, c in enumerate(recs.get(20, [])):
        if int(c["reserved"], 16) or (i == 0 and any(v for k, v in c.items() if k != "reserved")):
            problems.append("context %d has reserved bytes set" % i)
        if c["code"] >= max(len(ops), 1) or c["on_context"] >= max(nctx, 1):
            problems.append("context %d points outside the instructions or contexts" % i)
    if counts.get("ops") and (not ops or ops[0]["op"] != 1):
        problems.append("instruction 0 is not a BREAK")
    for i, o in enumerate(ops):
        if o["op"] not in OPCODES:
            problems.append("instruction %d has opcode %d, not in the opcode table" % (i, o["op"]))
        if o["zero"]:
            problems.append("instruction %d has a non-zero reserved byte" % i)


# Records whose entries the summary lists, by tag (element decoders).
DECODERS = {13: decode_ifconfig, 20: decode_context, 25: decode_subop, 30: decode_fltdef}
DECODERS.update({7: decode_u32, 8: decode_u32, 9: decode_u32, 10: decode_u32, 11: decode_ctrule,
                 12: decode_dynport})


# ---- packet engine: micro tables (2, 3), logging policies (4), packet rules (14),
# schedules (15), MACs (16), port ranges (17), address ranges (18) and single addresses
# (19), and the checks across them.

def bit_runs(b, nbits):
    """Set bits of a map (bit n is bit n % 8 of byte n // 8) as [low, high] runs."""
    runs = []
    start = None
    for n in range(nbits + 1):
        on = n < nbits and (b[n // 8] >> (n % 8)) & 1
        if on and start is None:
            start = n
        elif not on and start is not None:
            runs.append([start, n - 1])
            start = None
    return runs


def decode_microtable(rec):
    return {"proto": bit_runs(rec[0:32], 256), "tcp": bit_runs(rec[32:8224], 65536),
            "udp": bit_runs(rec[8224:16416], 65536)}


# Field kinds by value form.
LOG_SLICE_KINDS = (2, 11, 12, 13, 14)
LOG_ADDR_KINDS = (9, 10)


def decode_logfield(f):
    kind = f[3]
    d = {"kind": kind}
    if kind == 1:
        d.update({"frametype": u16(f, 12), "proto": f[14], "flags": f[15], "b16": f[16]})
    elif kind in LOG_SLICE_KINDS:
        d.update({"first": u32(f, 8), "count": u32(f, 12)})
    elif kind in LOG_ADDR_KINDS:
        d.update({"single_first": u16(f, 8), "range_count": u16(f, 10), "single_count": u16(f, 12),
                  "range_first": u16(f, 14)})
    else:
        d.update({"lo": u32(f, 8), "hi": u32(f, 12)})
        if kind in (16, 17):
            d.update({"lo64": u64(f, 8), "hi64": u64(f, 16)})
    return d


def decode_logpolicy(rec):
    n = u32(rec, 504)
    return {"id": u16(rec, 0), "priority": u16(rec, 2), "memory": u32(rec, 4), "pdu": u32(rec, 8),
            "flags": rec[20], "nfields": n,
            "fields": [decode_logfield(rec[24 + 24 * i:48 + 24 * i]) for i in range(min(n, 20))]}


def decode_endpoint(b):
    return {"singles": [u32(b, 0), u32(b, 4)], "ranges": [u32(b, 8), u32(b, 12)],
            "ports": [u32(b, 16), u32(b, 20)], "macs": [u32(b, 24), u32(b, 28)], "flags": b[32]}


def decode_pfrule(rec):
    return {"type": u32(rec, 0), "id": u32(rec, 4), "proto": u16(rec, 8), "proto2": u16(rec, 10),
            "interfaces": u32(rec, 12), "frametype": u16(rec, 16), "schedule": u32(rec, 20),
            "context": u32(rec, 28), "action": u32(rec, 32), "priority": u16(rec, 36),
            "src": decode_endpoint(rec[40:76]), "dst": decode_endpoint(rec[76:112]),
            "icmptype": u16(rec, 112), "icmpcode": u16(rec, 114), "tcpflags": u16(rec, 116),
            "flags118": rec[118], "flags119": rec[119], "pdu_interval": u32(rec, 120)}


def decode_schedule(rec):
    return {"hours": bit_runs(rec[0:21], 168)}


def decode_mac(rec):
    n = u16(rec, 0)
    return {"n": n, "octets": list(rec[2:10])}


def decode_portrange(rec):
    return {"lo": u16(rec, 0), "hi": u16(rec, 2)}


def ip_text(b, v6):
    if v6:
        return str(ipaddress.IPv6Address(bytes(b)))
    return str(ipaddress.IPv4Address(u32(b, 0)))


def decode_iprange(rec, second):
    v6 = bool(rec[32] & 1)
    d = {"v6": v6, "addr": ip_text(rec[0:16], v6), second: ip_text(rec[16:32], v6)}
    if not v6:
        d["addr_rest"] = rec[4:16].hex()
        d[second + "_rest"] = rec[20:32].hex()
    return d


DECODERS.update({
    2: decode_microtable, 3: decode_microtable, 4: decode_logpolicy, 14: decode_pfrule,
    15: decode_schedule, 16: decode_mac, 17: decode_portrange,
    18: lambda rec: decode_iprange(rec, "last"), 19: lambda rec: decode_iprange(rec, "mask"),
})


def check_packet_engine(problems, records, counts):
    """Slices of rules and policies inside their tables; both tables in sort order."""
    by_tag = {r["tag"]: r.get("entries", []) for r in records}
    nmac, nports, nranges, nsingles = counts["macs"], counts["ports"], counts["ranges"], counts["singles"]

    def inside(what, first, count, total):
        if first + count > total and not (count == 0 and first <= total):
            problems.append("%s slice %d+%d beyond %d records" % (what, first, count, total))

    prev = None
    for i, r in enumerate(by_tag.get(14, [])):
        for side in ("src", "dst"):
            e = r[side]
            inside("rule %d %s addresses" % (i, side), e["singles"][0], e["singles"][1], nsingles)
            inside("rule %d %s ranges" % (i, side), e["ranges"][0], e["ranges"][1], nranges)
            inside("rule %d %s ports" % (i, side), e["ports"][0], e["ports"][1], nports)
            inside("rule %d %s MACs" % (i, side), e["macs"][0], e["macs"][1], nmac)
        if r["schedule"] and r["schedule"] >= counts["schedules"]:
            problems.append("rule %d names schedule %d of %d" % (i, r["schedule"], counts["schedules"]))
        if r["context"] and r["context"] >= counts["contexts"]:
            problems.append("rule %d names context %d of %d" % (i, r["context"], counts["contexts"]))
        key = (r["priority"], r["action"])
        if prev is not None and key > prev:
            problems.append("packet rule %d is out of order (priority, action descending)" % i)
        prev = key
    prev = None
    for i, lp in enumerate(by_tag.get(4, [])):
        if lp["nfields"] > 20:
            problems.append("logging policy %d uses %d fields of 20" % (i, lp["nfields"]))
        for j, f in enumerate(lp["fields"]):
            what = "logging policy %d field %d" % (i, j)
            if (j == 0) != (f["kind"] == 1) or not 1 <= f["kind"] <= 19:
                problems.append("%s has kind %d" % (what, f["kind"]))
            elif f["kind"] in LOG_SLICE_KINDS and not (f["first"] == 0 and f["count"] == 0xFFFFFFFF):
                inside(what, f["first"], f["count"], nmac if f["kind"] in (2, 13, 14) else nports)
            elif f["kind"] in LOG_ADDR_KINDS:
                inside(what + " addresses", f["single_first"], f["single_count"], nsingles)
                inside(what + " ranges", f["range_first"], f["range_count"], nranges)
        if prev is not None and lp["priority"] > prev:
            problems.append("logging policy %d is out of order (priority descending)" % i)
        prev = lp["priority"]


class Walker:
    def __init__(self, plain, limit, problems):
        self.b = plain          # plaintext of the whole file
        self.limit = limit      # records end here (the trailing magic starts here)
        self.pos = 0
        self.sha = hashlib.sha1()
        self.problems = problems
        self.records = []
        self.tag = 1

    def need(self, n, what):
        if self.pos + n > self.limit:
            raise Bad("%s at %d needs %d bytes, only %d left" % (what, self.pos, n, self.limit - self.pos))

    def take(self, n, hashed, what):
        self.need(n, what)
        data = self.b[self.pos:self.pos + n]
        if hashed:
            self.sha.update(data)
        self.pos += n
        return data

    def pad(self, hashed, what):
        n = (-self.pos) % 8
        data = self.take(n, hashed, "pad of " + what)
        if any(data):
            self.problems.append("pad after %s at %d is not zero" % (what, self.pos - n))

    def marked(self, elsize, count, hashed, what):
        start = self.pos
        data = self.take(elsize * count, hashed, what)
        self.pad(hashed, what)
        markat = self.pos
        m = self.take(8, hashed, "mark of " + what)
        magic, tag = struct.unpack("<II", m)
        if magic != MAGIC or tag != self.tag:
            raise Bad("mark at %d is %#x/%d, expected %#x/%d (%s)" % (markat, magic, tag, MAGIC, self.tag, what))
        entry = {"tag": self.tag, "what": what, "offset": start, "count": count, "size": elsize, "mark": markat}
        if self.tag in DECODERS and count:
            entry["entries"] = [DECODERS[self.tag](data[i * elsize:(i + 1) * elsize]) for i in range(count)]
        self.records.append(entry)
        self.tag += 1
        return data


def words(b):
    return list(struct.unpack_from("<%dI" % (len(b) // 4), b, 0))


def check_automaton(problems, t, ta, tabs):
    """One tag's tables: ta the 112-byte kzx_tagauto, tabs the eight tables' bytes."""
    bad = []

    def fail(msg, *args):
        bad.append(("tag %d: " % t) + (msg % args))

    total = u32(ta, 40)
    ndense = u32(ta, 108)
    slots = u32(ta, 84)
    extra = u32(ta, 88)
    if u32(ta, 96) != total:
        fail("total states %d (+96) differ from %d (+40)", u32(ta, 96), total)
    if u32(ta, 100) != ndense or u32(ta, 104) != ndense:
        fail("first one-way %d and first matching %d differ from %d dense rows", u32(ta, 100), u32(ta, 104), ndense)
    if not 1 <= ndense <= total:
        fail("%d dense rows for %d states", ndense, total)
        problems.extend(bad)
        return None
    dense = words(tabs[0])
    owindex = words(tabs[1])
    owlist = words(tabs[2])
    failt = words(tabs[3])
    first = words(tabs[4])
    rules = tabs[5]
    counters = words(tabs[7])
    nslots = slots + extra + 1

    def rule(s):
        return rules[32 * s:32 * s + 32]

    # Rule lists: start within the list slots, end there with bit 3, back to back.
    accepting = [False] * total
    spans = []
    for s in range(total):
        f = first[s]
        if not f:
            continue
        if f > slots:
            fail("first-rule entry of state %d is %d, beyond %d list slots", s, f, slots)
            continue
        e = f
        while e <= slots and not rule(e)[27] & 8:
            e += 1
        if e > slots:
            fail("rule list of state %d has no end of list (bit 3) within %d list slots", s, slots)
            continue
        accepting[s] = True
        spans.append((f, e, s))
        lens = set(rule(x)[3] for x in range(f, e + 1))
        if bool(rule(f)[27] & 0x20) != (len(lens) == 1):
            fail("first rule slot %d of state %d: bit 5 (equal lengths) is wrong", f, s)
    at = 1
    for f, e, s in sorted(spans):
        if f != at:
            fail("rule lists do not cover the list slots back to back (state %d starts at %d, expected %d)", s, f, at)
            break
        at = e + 1
    else:
        if spans and at != slots + 1:
            fail("rule lists end at slot %d, %d list slots", at - 1, slots)
    if any(rule(0)):
        fail("rule slot 0 is not empty")

    def target_ok(e):
        st = e >> 2
        return st < total and bool(e & 2) == (st >= ndense) and bool(e & 1) == accepting[st]

    for s in range(ndense):
        row = dense[256 * s:256 * s + 256]
        for b in range(256):
            if not target_ok(row[b]):
                fail("dense row %d byte %d: entry %#x does not name a state with its flags", s, b, row[b])
                break
        for b in range(ord("A"), ord("Z") + 1):
            if row[b] != row[b + 32]:
                fail("dense row %d: upper-case byte %d differs from byte %d", s, b, b + 32)
                break
        if owindex[s]:
            fail("one-way index of dense state %d is %d", s, owindex[s])
    pos = 0
    for s in range(ndense, total):
        if owindex[s] != pos:
            fail("one-way list of state %d starts at %d, expected %d", s, owindex[s], pos)
            break
        prev = -1
        while pos < len(owlist) and owlist[pos] != 256:
            x = owlist[pos]
            b = x & 0xFF
            if x & 0xF00 or b <= prev or ord("A") <= b <= ord("Z") or not target_ok(x >> 12):
                fail("one-way entry %d of state %d (%#x) is out of order, not folded or names no state", pos, s, x)
                break
            prev = b
            pos += 1
        if pos >= len(owlist) or owlist[pos] != 256:
            fail("one-way list of state %d does not end in 256", s)
            break
        pos += 1
    else:
        if pos != len(owlist):
            fail("%d one-way list entries left over", len(owlist) - pos)
    if failt[0] != 0:
        fail("fail entry of the root is %#x", failt[0])
    for s in range(total):
        x = failt[s]
        if (x >> 1) >= total or bool(x & 1) != ((x >> 1) >= ndense):
            fail("fail entry of state %d is %#x", s, x)
            break
    else:
        done = [s < ndense for s in range(total)]
        for s in range(ndense, total):
            path = []
            x = s
            while not done[x] and len(path) <= total:
                path.append(x)
                x = failt[x] >> 1
            if not done[x]:
                fail("fail chain of state %d does not reach a dense state", s)
                break
            for y in path:
                done[y] = True
    if counters[0] != 0:
        fail("counter entry 0 is %d", counters[0])
    for c, x in enumerate(counters):
        if x >= nslots:
            fail("counter %d names rule slot %d of %d", c, x, nslots)
            break
    problems.extend(bad)
    return {"tag": t, "states": total, "dense": ndense, "oneway_entries": len(owlist), "list_slots": slots,
            "extra_slots": extra, "counters": len(counters) - 1, "ok": not bad}


def check(data, key, mini, layout_only=False, compiled=False):
    problems = []
    summary = {"size": len(data)}
    if not mini:
        if len(data) < 4 or u32(data, len(data) - 4) != MAGIC:
            raise Bad("no trailing magic")
    if len(data) < 4352:
        raise Bad("shorter than record 1 and its mark")
    stored_hash = data[28:48]
    plain = data[:4352] + unscramble(data[4352:], key)
    # The hash is computed with its own field zero.
    plain = plain[:28] + bytes(20) + plain[48:]
    w = Walker(plain, len(plain) - (0 if mini else 4), problems)

    cfg = w.marked(4344, 1, True, "kzx_config")
    check_fields(problems, "kzx_config", cfg, CONFIG_FIELDS, 4344)
    settings = list(struct.unpack_from("<1024I", cfg, 56))
    if any(settings[151:]):
        problems.append("settings slots above 150 are not zero")
    nmicro = u32(cfg, 4152)
    if not 1 <= nmicro <= 32:
        raise Bad("micro-table count %d outside 1 to 32" % nmicro)
    micro_index = list(struct.unpack_from("<32I", cfg, 4156))
    if micro_index[0] != 0 or any(x >= nmicro for x in micro_index):
        problems.append("micro-table index %s does not fit count %d" % (micro_index, nmicro))
    nlog = u32(cfg, 4312)
    summary["header"] = {"revision": u32(cfg, 0), "version": [u32(cfg, o) for o in (8, 12, 16, 20)],
                         "hash": stored_hash.hex(), "mini_len": u32(cfg, 48)}
    summary["settings"] = settings[:151]
    summary["micro_index"] = micro_index

    w.marked(16416, nmicro, True, "micro table A")
    w.marked(16416, nmicro, True, "micro table B")
    w.marked(512, nlog, True, "logging policies")
    fset = w.marked(3152, 1, False, "kzx_fset")
    check_fields(problems, "kzx_fset", fset, FSET_FIELDS, 3152)
    net = w.marked(112, 1, False, "kzx_netcfg")
    check_fields(problems, "kzx_netcfg", net, NETCFG_FIELDS, 112)

    ntags = i32(fset, 4)
    ntypes = u32(fset, 1800)
    if not 0 <= ntags <= 16:
        raise Bad("tag count %d outside 0 to 16" % ntags)
    if ntypes > 256:
        raise Bad("%d application types, at most 256" % ntypes)
    w.marked(4, ntypes, True, "first filter per type")
    w.marked(4, ntypes, True, "filters per type")
    w.marked(4, ntypes, True, "connection variables per type")
    glob = w.marked(4, u32(fset, 1832), True, "global variables")
    if any(glob):
        problems.append("global variable cells are not zero")
    w.marked(36, u32(fset, 1848), True, "application-type rules")
    w.marked(8, u32(fset, 2896), True, "dynamic port pairs")
    netnames = ["interface configurations", "packet filter rules", "schedules", "MAC addresses",
                "port ranges", "address ranges", "single addresses"]
    netsizes = [56, 128, 24, 10, 4, 36, 36]
    netcounts = [u32(net, 16 * e + 8) for e in range(7)]
    for e in range(7):
        w.marked(netsizes[e], netcounts[e], True, netnames[e])
    w.marked(40, u32(fset, 3116), True, "contexts")
    w.marked(32, 256, True, "single-byte map A")
    w.marked(32, 256, True, "single-byte map B")

    counts = {
        "micro": nmicro, "logpolicies": nlog, "tags": ntags, "types": ntypes, "globals": u32(fset, 1832),
        "ctrules": u32(fset, 1848), "dynports": u32(fset, 2896), "ifconfig": netcounts[0],
        "pfrules": netcounts[1], "schedules": netcounts[2], "macs": netcounts[3], "ports": netcounts[4],
        "ranges": netcounts[5], "singles": netcounts[6], "contexts": u32(fset, 3116),
        "filters": u32(fset, 2912), "debugflags": u32(fset, 3144),
        "logband": list(struct.unpack_from("<9I", fset, 2940)),
    }
    summary["counts"] = counts
    summary["records"] = w.records
    if not layout_only:
        check_packet_engine(problems, w.records, counts)

    mini_magic_at = w.pos
    mm = w.take(4, True, "mini magic")
    if u32(mm, 0) != MAGIC:
        raise Bad("mini magic at %d is %#x" % (mini_magic_at, u32(mm, 0)))
    summary["mini_magic"] = mini_magic_at
    if mini:
        if w.pos != w.limit:
            problems.append("%d bytes after the mini magic" % (w.limit - w.pos))
        return summary, problems

    poolsize = i32(fset, 2936)
    if poolsize < 0:
        raise Bad("negative string-pool size")
    pool_at = w.pos
    pool = w.take(poolsize, True, "string pool")
    if poolsize and pool[0] != 0x1C:
        problems.append("string pool does not start with 0x1c")
    w.pad(True, "string pool")
    nopt = i16(fset, 2976)
    if nopt < 0:
        raise Bad("negative option-set count")
    opt_at = w.pos
    opts = w.take(8 * nopt, True, "option-set index")
    optbytes = u32(fset, 2992)
    if optbytes != 122:
        raise Bad("option bytes %d, the URI option block has 122" % optbytes)
    uri_at = w.pos
    uri = w.take(optbytes, True, "URI options")
    check_fields(problems, "kzx_urioptions", uri, URIOPT_FIELDS, 122)
    w.pad(True, "URI options")
    summary["pool"] = {"offset": pool_at, "size": poolsize}
    summary["optsets"] = {"offset": opt_at, "count": nopt, "pairs": list(struct.unpack_from("<%dI" % (2 * nopt), opts, 0))}
    summary["urioptions"] = {"offset": uri_at, "flags": uri[100]}
    summary["urioptions"].update({name: [b for b in range(256) if uri[at + b // 8] >> (b % 8) & 1]
                                  for at, name in ((0, "raw_disallowed"), (32, "uri_disallowed"),
                                                   (64, "query_disallowed"))})
    summary["urioptions"].update({name: u16(uri, at) for at, name in URIOPT_WORDS})

    w.marked(4, u32(fset, 3016), True, "event index")
    w.marked(32, u32(fset, 3032), True, "event rules")
    w.marked(12, u32(fset, 3064), True, "instructions")
    w.marked(8, u32(fset, 3048), True, "lexer instructions")
    w.marked(256, u32(fset, 3080), True, "byte sets")
    w.marked(1052, u32(fset, 3096), True, "regular expressions")
    w.marked(1036, u32(fset, 3112), True, "literal strings")
    w.marked(104, u32(fset, 2912), True, "filter definitions")
    counts.update({"events": u32(fset, 3016), "eventrules": u32(fset, 3032), "ops": u32(fset, 3064),
                   "lex": u32(fset, 3048), "bytesets": u32(fset, 3080), "regexes": u32(fset, 3096),
                   "literals": u32(fset, 3112), "optsets": nopt, "pool": poolsize})

    tags = []
    automata = []
    tag_chunks = {}
    for t in range(ntags):
        ta = fset[8 + 112 * t:8 + 112 * (t + 1)]
        states = u32(ta, 40)
        if states == 0:
            continue
        sizes = [u32(ta, 108) * 1024, u32(ta, 96) * 4, u32(ta, 24) * 4, states * 4, states * 4,
                 (u32(ta, 84) + u32(ta, 88) + 1) * 32, (u32(ta, 84) + u32(ta, 88) + 1) * 16,
                 (u32(ta, 80) + 1) * 4]
        at = w.pos
        tables = []
        chunks = []
        for n in sizes:
            tables.append(w.pos)
            chunk = w.take(n, True, "automaton tables of tag %d" % t)
            chunks.append(chunk)
            if len(tables) == 7 and any(chunk):
                problems.append("side table of tag %d is not zero" % t)
        tags.append({"tag": t, "offset": at, "bytes": sum(sizes), "tables": tables, "states": states})
        if not layout_only:
            automata.append(check_automaton(problems, t, ta, chunks))
        tag_chunks[t] = chunks
    summary["tags"] = tags
    if not layout_only:
        summary["automata"] = automata

    if w.pos != w.limit:
        problems.append("%d bytes left over before the trailing magic" % (w.limit - w.pos))
    if not layout_only:
        check_apptypes_and_code(summary, problems)
        check_payload(summary, problems, pool, tag_chunks, compiled)
    summary["trailing_magic"] = len(data) - 4
    digest = w.sha.digest()
    summary["computed_hash"] = digest.hex()
    if digest != stored_hash:
        problems.append("SHA-1 mismatch: header %s, computed %s" % (stored_hash.hex(), digest.hex()))
    return summary, problems


# ---- payload language and type definitions (records 23, 24, 26 to 29, rule tables) ----

def decode_rule(rec):
    """A rule slot (records 24 and the tags' rule tables): owning filter (type, sequence),
    pattern length and offset (or event), code start, bounds, class counts, gap,
    extended-pattern fields, state, counter, connection mask/test, flags."""
    return {"key": u16(rec, 0), "apptype": rec[2], "len": rec[3], "pat": u32(rec, 4), "code": u32(rec, 8),
            "dmin": u16(rec, 12), "dmax": u16(rec, 14), "lead": rec[16], "trail": rec[17], "gap": rec[18],
            "ext": rec[19], "extlen_seg": rec[20], "extlen_end": rec[21], "state": rec[22], "zero": rec[23],
            "counter": u16(rec, 24), "conn": rec[26], "flags": rec[27], "reserved": rec[28:32].hex()}


def decode_symbol(rec):
    """Record 26: lexer instruction (code, argument)."""
    return [u32(rec, 0), u32(rec, 4)]


def decode_byteset(rec):
    """Record 27: the member bytes (each byte of the record is 1 for a member)."""
    return {"members": [b for b in range(256) if rec[b]], "bad": [b for b in range(256) if rec[b] > 1]}


def decode_bpreg(rec):
    """Record 28: the masks of a bit-parallel expression."""
    w = words(rec)
    used = 0
    for m in w[3:259]:
        used |= m
    return {"optional": w[0], "block_start": w[1], "block_end": w[2], "repeatable": w[259], "initial": w[260],
            "accepting": w[261], "flags": w[262], "positions": used.bit_length(),
            "bytes": {str(b): w[3 + b] for b in range(256) if w[3 + b]}}


def decode_hpstring(rec):
    """Record 29: Horspool table, pattern length, pool offset of the pattern (length byte
    first), folding flag."""
    return {"shift": words(rec[:1024]), "m": u32(rec, 1024), "pat": u32(rec, 1028), "fold": u32(rec, 1032)}


def decode_index(rec):
    """Record 23: an event's first rule."""
    return u32(rec, 0)


DECODERS.update({23: decode_index, 24: decode_rule,
                 26: decode_symbol, 27: decode_byteset, 28: decode_bpreg, 29: decode_hpstring})

# Lexer instruction codes the compiler writes (35 is resolved into 36 before writing).
LEX_CODES = set(range(0, 9)) | set(range(10, 19)) | set(range(20, 35)) | set(range(36, 56))


def pool_text(pool, off):
    """The NUL-terminated text at a pool offset, or None."""
    if off <= 0 or off >= len(pool):
        return None
    end = pool.find(b"\0", off)
    return None if end < 0 else pool[off:end].decode("latin-1")


def pool_edit(pool, off):
    """The length-prefixed bytes at a pool offset, or None."""
    if off <= 0 or off >= len(pool) or off + 1 + pool[off] > len(pool):
        return None
    return pool[off + 1:off + 1 + pool[off]]


def horspool(pattern, fold):
    """The shift table of a (possibly folding) Horspool search."""
    m = len(pattern)
    shift = [m] * 256
    for i in range(m - 1):
        b = pattern[i]
        shift[b] = m - 1 - i
        if fold and 0x61 <= b <= 0x7A:
            shift[b - 32] = m - 1 - i
    return shift


def check_payload(summary, problems, pool, tag_chunks, compiled):
    """Lexer programs, their side tables, event tables, instruction references and
    the rule slots of every tag, against each other; adds summary["payload"]."""
    recs = {r["tag"]: r.get("entries", []) for r in summary["records"]}
    counts = summary["counts"]
    nops, nlex = counts["ops"], counts["lex"]
    ops, lex = recs.get(25, []), recs.get(26, [])
    lits, regs, sets = recs.get(29, []), recs.get(28, []), recs.get(27, [])
    filters = {(f["ctype"], f["seq"]) for f in recs.get(30, [])[1:]}
    bad = []

    # Types: a start marker {55, name} and the type number right after it.
    types = {}
    for i, (code, arg) in enumerate(lex):
        if code == 55 and arg:
            name = pool_text(pool, arg)
            if name is None:
                bad.append("lexer %d: type name offset %d outside the pool" % (i, arg))
            types[i + 1] = name
    for i, (code, arg) in enumerate(lex):
        where = "lexer %d {%d, %d}" % (i, code, arg)
        if code not in LEX_CODES:
            bad.append(where + ": not a lexer instruction")
        elif code in (6, 34) and arg not in types:
            bad.append(where + ": no type starts there")
        elif code in (7, 8) and arg >= len(lits) and not (arg == 0xFFFFFFFF and i and lex[i - 1][0] in (10, 11)):
            bad.append(where + ": no such literal string")
        elif code == 13 and arg >= len(regs):
            bad.append(where + ": no such regular expression")
        elif code == 15 and arg >= len(sets):
            bad.append(where + ": no such byte set")
        elif code in (16, 49) and pool_edit(pool, arg) is None:
            bad.append(where + ": no edit string there")
        elif code == 52 and pool_text(pool, arg) is None:
            bad.append(where + ": no text there")
        elif code == 30 and arg >= nops:
            bad.append(where + ": instruction outside the code")
        elif code in (32, 33, 36, 37, 38, 41, 43, 44, 45, 47) and arg > nlex:
            bad.append(where + ": index outside the lexer program")
        elif code == 42 and (arg >= nlex or lex[arg][0] != 44 or lex[arg][1] != i):
            bad.append(where + ": does not name its catch part")
        elif code in (43, 44, 45) and (arg >= nlex or lex[arg][0] != 42):
            bad.append(where + ": does not name a try")
        elif code == 18 and (arg > 16 or not i or lex[i - 1][0] != 50):
            bad.append(where + ": base without its number instruction")
        elif code in (10, 11) and not (i + 2 < nlex and lex[i + 1][0] in (7, 8) and lex[i + 1][1] == 0xFFFFFFFF
                                       and lex[i + 2] == [12, 1]):
            bad.append(where + ": dstring without its two instructions")
    for i, l in enumerate(lits):
        pat = pool_edit(pool, l["pat"])
        if pat is None or l["m"] != len(pat):
            bad.append("literal %d: pattern at %d does not hold %d bytes" % (i, l["pat"], l["m"]))
            continue
        if l["fold"] not in (0, 1) or (l["fold"] and any(0x41 <= b <= 0x5A for b in pat)):
            bad.append("literal %d: folding flag %d with pattern %r" % (i, l["fold"], pat))
        if l["shift"] != horspool(pat, l["fold"]):
            bad.append("literal %d: shift table is not that of its pattern" % i)
    for i, r in enumerate(regs):
        if r["flags"] > 1 or (r["positions"] and not r["initial"] & 1) or r["positions"] > 32:
            bad.append("regular expression %d: flags %d, initial %#x" % (i, r["flags"], r["initial"]))
        for m in ("optional", "repeatable", "accepting", "initial"):
            if r[m] >> max(r["positions"], 1):
                bad.append("regular expression %d: %s mask %#x beyond its positions" % (i, m, r[m]))
    for i, s in enumerate(sets):
        if s["bad"]:
            bad.append("byte set %d: bytes other than 0 and 1" % i)

    # Instructions: internal jumps resolved, targets and references inside the tables.
    for i, o in enumerate(ops):
        op, s, t = o["op"], o["s"], o["t"]
        where = "instruction %d (op %d, S %d)" % (i, op, s)
        if op == 66:
            bad.append(where + ": internal jump left unresolved")
        elif op in (63, 64, 65) and s >= nops:
            bad.append(where + ": target outside the code")
        elif op in (67, 68, 108, 109) and s not in types:
            bad.append(where + ": no type starts there")
        elif op == 70 and o["flags"] & 15 == 2 and t not in types:
            bad.append(where + ": module type %d is not a type" % t)

    # Event rules: sorted by event and code, closed by the number of events; the index
    # names each event's first rule (0 for an event without rules).
    events, erules = recs.get(23, []), recs.get(24, [])
    nevents = counts["events"]
    if erules:
        if erules[-1]["pat"] != nevents:
            bad.append("closing event rule names event %d, expected %d" % (erules[-1]["pat"], nevents))
        keys = [(r["pat"], r["code"]) for r in erules[:-1]]
        if keys != sorted(keys) or any(k[0] >= nevents for k in keys):
            bad.append("event rules are not sorted by event and code")
        for r in erules[:-1]:
            if r["code"] >= nops or (r["apptype"], r["key"]) not in filters:
                bad.append("event rule of event %d names no code or no filter" % r["pat"])
    for e, first in enumerate(events):
        at = next((k for k, r in enumerate(erules[:-1]) if r["pat"] == e), None)
        if first != (at if at is not None else 0):
            bad.append("event %d: index %d, its first rule is %s" % (e, first, at))

    # Rule slots of the tags: code inside the instructions, patterns inside the pool,
    # owned by a filter, reserved bytes zero.
    rules = {}
    for t, chunks in sorted(tag_chunks.items()):
        table = chunks[5]
        slots = [decode_rule(table[k:k + 32]) for k in range(32, len(table), 32)]
        rules[str(t)] = slots
        for k, r in enumerate(slots if compiled else [], 1):
            where = "tag %d slot %d" % (t, k)
            if r["zero"] or int(r["reserved"], 16):
                bad.append(where + ": reserved bytes set")
            if r["code"] >= nops or r["code"] == 0:
                bad.append(where + ": code start %d outside the code" % r["code"])
            if r["len"] and r["pat"] + r["len"] > len(pool):
                bad.append(where + ": pattern outside the pool")
            if (r["apptype"], r["key"]) not in filters:
                bad.append(where + ": no filter (%d, %d)" % (r["apptype"], r["key"]))
    problems.extend(bad)
    summary["payload"] = {
        "opcodes": [o["op"] for o in ops],
        "lexer": [list(x) for x in lex],
        "types": {str(k): v for k, v in sorted(types.items())},
        "literals": [{"m": l["m"], "fold": l["fold"], "text": (pool_edit(pool, l["pat"]) or b"").hex()} for l in lits],
        "rules": rules,
        "ok": not bad,
    }


def lookup(summary, path):
    """The summary value at a dotted path: dictionary keys, list indexes, and "tagN" for
    the list element whose "tag" is N (records and automata by tag)."""
    at = summary
    for seg in path.split("."):
        if isinstance(at, list) and seg.startswith("tag") and seg[3:].isdigit():
            at = next((x for x in at if isinstance(x, dict) and x.get("tag") == int(seg[3:])), None)
        elif isinstance(at, list) and seg.lstrip("-").isdigit() and -len(at) <= int(seg) < len(at):
            at = at[int(seg)]
        elif isinstance(at, dict) and seg in at:
            at = at[seg]
        else:
            return KeyError(path)
    return at


def matches(want, got):
    """want equals got; a dictionary of want (also inside lists) needs only its own keys
    to match."""
    if isinstance(want, dict):
        return isinstance(got, dict) and all(k in got and matches(v, got[k]) for k, v in want.items())
    if isinstance(want, list):
        return isinstance(got, list) and len(want) == len(got) and all(matches(w, g) for w, g in zip(want, got))
    return want == got


def check_expect(summary, expect):
    """Problems where the summary differs from values written down beside a document:
    "equal" maps paths to values, "contains" maps paths of lists to elements they hold."""
    problems = []
    for path, want in expect.get("equal", {}).items():
        got = lookup(summary, path)
        if not matches(want, got):
            problems.append("expected %s = %s, found %s" % (path, json.dumps(want), json.dumps(got, default=str)))
    for path, wants in expect.get("contains", {}).items():
        got = lookup(summary, path)
        for want in wants:
            if not isinstance(got, list) or not any(matches(want, g) for g in got):
                problems.append("expected %s to hold %s" % (path, json.dumps(want)))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--key", help="key file (default $KZ_ROOT/opt/kz_agent/kzx.key)")
    ap.add_argument("--mini", action="store_true", help="the file is a mini image")
    ap.add_argument("--layout-only", action="store_true",
                    help="check the layout only, not the content of the automaton and packet tables "
                         "(filler tables)")
    ap.add_argument("--compiled", action="store_true",
                    help="the file came from the compiler: every rule slot names a filter, code and a "
                         "pattern of the file (test files with filler rules leave it out)")
    ap.add_argument("--expect", help="JSON file of values the summary must hold (see check_expect)")
    ap.add_argument("file")
    args = ap.parse_args()
    keyfile = args.key or os.path.join(os.environ.get("KZ_ROOT", ""), "opt/kz_agent/kzx.key").replace("//", "/")
    if not args.key and not os.environ.get("KZ_ROOT"):
        keyfile = "/opt/kz_agent/kzx.key"
    try:
        key = load_key(keyfile)
        with open(args.file, "rb") as f:
            data = f.read()
        summary, problems = check(data, key, args.mini, args.layout_only, args.compiled)
        if args.expect:
            with open(args.expect, encoding="utf-8") as f:
                problems += check_expect(summary, json.load(f))
    except (Bad, OSError, struct.error, ValueError) as e:
        print(json.dumps({"ok": False, "problems": [str(e)]}))
        return 1
    summary["ok"] = not problems
    summary["problems"] = problems
    print(json.dumps(summary))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
