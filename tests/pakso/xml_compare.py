#!/usr/bin/env python3
"""Independent check of the configuration store's printed files.

    xml_compare.py ORIGINAL WRITTEN [ORIGINAL WRITTEN ...]

Reads both files of each pair with Python's own expat reader and compares, in document
order, the XML declaration, the elements with their attributes (in their order), the
texts and the comments. Texts of white space only are left out (the store drops them);
neighbouring text pieces are joined. The document type declaration and processing
instructions are not compared: the store does not keep them. Exits 1 at the first pair
that differs, naming the first difference.
"""
import sys
import xml.parsers.expat


def events(path):
    out = []
    text = []

    def flush():
        if text:
            t = "".join(text)
            text.clear()
            if t.strip(" \t\r\n"):
                out.append(("text", t))

    def start(name, attrs):
        flush()
        out.append(("start", name, tuple(attrs)))

    def end(name):
        flush()
        out.append(("end", name))

    def comment(data):
        flush()
        out.append(("comment", data))

    def decl(version, encoding, standalone):
        out.append(("decl", version, encoding, standalone))

    p = xml.parsers.expat.ParserCreate()
    p.ordered_attributes = True
    p.StartElementHandler = start
    p.EndElementHandler = end
    p.CharacterDataHandler = text.append
    p.CommentHandler = comment
    p.XmlDeclHandler = decl
    with open(path, "rb") as f:
        p.ParseFile(f)
    flush()
    return out


def main(argv):
    if len(argv) < 3 or len(argv) % 2 != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    counts = {"start": 0, "text": 0, "comment": 0, "attribute": 0}
    pairs = list(zip(argv[1::2], argv[2::2]))
    for original, written in pairs:
        a = events(original)
        b = events(written)
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                print(f"{original} / {written}: event {i} differs: {x!r} / {y!r}")
                return 1
        if len(a) != len(b):
            print(f"{original} / {written}: {len(a)} / {len(b)} events")
            return 1
        for e in a:
            if e[0] in counts:
                counts[e[0]] += 1
            if e[0] == "start":
                counts["attribute"] += len(e[2]) // 2
    print(f"{len(pairs)} files alike: {counts['start']} elements, {counts['attribute']} attributes, "
          f"{counts['text']} texts, {counts['comment']} comments")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
