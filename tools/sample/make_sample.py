#!/usr/bin/env python3
"""Writes sample.ldif, the demo's small directory: an organisation with people (some with names
outside ASCII, one with a photo) and groups. Values that are not plain ASCII are base64-encoded as
LDIF requires, each with a comment giving it in clear. Run it again after changing the data:

    tools/sample/make_sample.py > tools/sample/sample.ldif
"""

import base64
import struct
import sys

SUFFIX = "dc=example,dc=com"


def jpeg(width, height, shade):
    """A baseline greyscale JPEG whose 8x8 blocks are flat, shade(bx, by) giving each block's grey.
    Only DC coefficients are coded, so the encoder stays a page long."""
    def segment(marker, body):
        return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body

    dc_counts = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]  # the usual luminance DC table
    dc_values = list(range(12))
    codes, code, k = {}, 0, 0
    for length, count in enumerate(dc_counts, 1):
        for _ in range(count):
            codes[dc_values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    ac_counts = [1] + [0] * 15  # one symbol: end of block, coded "0"

    bits = []

    def put(value, length):
        bits.extend((value >> (length - 1 - i)) & 1 for i in range(length))

    previous = 0
    for by in range(height // 8):
        for bx in range(width // 8):
            dc = 8 * (shade(bx, by) - 128)  # a flat block's DC term with unit quantisers
            diff, previous = dc - previous, dc
            size = abs(diff).bit_length()
            put(*codes[size])
            if size:
                put(diff if diff >= 0 else diff + (1 << size) - 1, size)
            put(0, 1)  # end of block
    bits.extend([1] * (-len(bits) % 8))
    data = bytearray()
    for i in range(0, len(bits), 8):
        byte = int("".join(map(str, bits[i:i + 8])), 2)
        data.append(byte)
        if byte == 0xFF:
            data.append(0)

    out = b"\xff\xd8"
    out += segment(0xE0, b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0")
    out += segment(0xDB, b"\0" + b"\x01" * 64)
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    out += segment(0xC4, b"\x00" + bytes(dc_counts) + bytes(dc_values))
    out += segment(0xC4, b"\x10" + bytes(ac_counts) + b"\x00")
    out += segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    return out + bytes(data) + b"\xff\xd9"


PEOPLE = [
    # uid, given name, surname, title, department, phone, employee number
    ("asmith", "Alice", "Smith", "Directory Architect", "Engineering", "+1 555 0100", "1001"),
    ("bjones", "Bob", "Jones", "Site Reliability Engineer", "Engineering", "+1 555 0101", "1002"),
    ("zangstrom", "Zoë", "Ångström", "Research Scientist", "Research", "+46 8 555 0102", "1003"),
    ("jmartinez", "José", "Martínez", "Account Manager", "Sales", "+34 91 555 0103", "1004"),
    ("flefevre", "François", "Lefèvre", "Sales Director", "Sales", "+33 1 55 50 01 04", "1005"),
    ("lzolc", "Łukasz", "Żółć", "Security Engineer", "Engineering", "+48 22 555 0105", "1006"),
    ("mivanova", "Мария", "Иванова", "Translator", "Research", "+7 495 555 0106", "1007"),
    ("ttanaka", "太郎", "田中", "Hardware Engineer", "Research", "+81 3 5550 0107", "1008"),
]

GROUPS = [
    ("Engineering", "People who build and run the directory", ["asmith", "bjones", "lzolc"]),
    ("Research", "Forschung & Entwicklung", ["zangstrom", "mivanova", "ttanaka"]),
    ("Sales", "Customer-facing staff", ["jmartinez", "flefevre"]),
    ("Directory Admins", "May change any entry", ["asmith"]),
]


def attr(name, value):
    """One LDIF line (folded at 76 columns), base64 with a clear-text comment when needed."""
    raw = value if isinstance(value, bytes) else value.encode("utf-8")
    safe = raw.isascii() and raw[:1] not in (b" ", b":", b"<") and b"\n" not in raw \
        and b"\r" not in raw and b"\0" not in raw and not raw.endswith(b" ")
    if safe:
        line, note = f"{name}: {raw.decode()}", None
    else:
        line = f"{name}:: {base64.b64encode(raw).decode()}"
        note = None if isinstance(value, bytes) else f"# {name}: {value}"
    folded = [line[:76]] + [" " + line[i:i + 75] for i in range(76, len(line), 75)]
    return ([note] if note else []) + folded


def entry(dn, attrs):
    lines = attr("dn", dn)
    for name, value in attrs:
        lines += attr(name, value)
    return "\n".join(lines) + "\n\n"


def main():
    out = ["# The demo's sample directory, written by tools/sample/make_sample.py.\n\n"]
    out.append(entry(SUFFIX, [("objectClass", "dcObject"), ("objectClass", "organization"),
                              ("dc", "example"), ("o", "Example Corporation"),
                              ("description", "Sample directory of the korvldap demo")]))
    for ou, text in (("people", "Staff"), ("groups", "Groups of staff")):
        out.append(entry(f"ou={ou},{SUFFIX}", [("objectClass", "organizationalUnit"),
                                               ("ou", ou), ("description", text)]))
    photo = jpeg(32, 32, lambda bx, by: 60 + 40 * bx + 20 * by)
    for uid, given, sn, title, dept, phone, number in PEOPLE:
        attrs = [("objectClass", "inetOrgPerson"), ("uid", uid), ("cn", f"{given} {sn}"),
                 ("givenName", given), ("sn", sn), ("displayName", f"{given} {sn}"),
                 ("title", title), ("ou", dept), ("telephoneNumber", phone),
                 ("employeeNumber", number), ("mail", f"{uid}@example.com"),
                 ("preferredLanguage", "en")]
        if uid == "zangstrom":
            attrs.append(("jpegPhoto", photo))
        out.append(entry(f"uid={uid},ou=people,{SUFFIX}", attrs))
    for cn, text, members in GROUPS:
        attrs = [("objectClass", "groupOfNames"), ("cn", cn), ("description", text)]
        attrs += [("member", f"uid={m},ou=people,{SUFFIX}") for m in members]
        out.append(entry(f"cn={cn},ou=groups,{SUFFIX}", attrs))
    sys.stdout.write("".join(out).rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
