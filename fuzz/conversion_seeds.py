#!/usr/bin/env python3
"""Writes the seeds of fuzz_conversion into fuzz/corpus/conversion.

fuzz_conversion reads its input through libFuzzer's FuzzedDataProvider: texts are taken
from the front (a backslash followed by any other byte ends a text, two backslashes are
one), numbers and flags from the back, one byte each for the small ranges used here. The
order of reads is the target's: the DN, the attribute count, then per attribute its name,
value count, text-or-binary flag and values; what is left in front is the number text.
"""
import pathlib

NAMES = ["a", "A", "b"]


def text(value: bytes) -> bytes:
    return value.replace(b"\\", b"\\\\") + b"\\;"


def seed(dn: bytes, attributes, number: bytes) -> bytes:
    front = text(dn)
    back = [len(attributes)]
    for name, is_text, values in attributes:
        back += [NAMES.index(name), len(values), 1 if is_text else 0]
        front += b"".join(text(v) for v in values)
    return front + number + bytes(reversed(back))


SEEDS = {
    # "a" only as binary values; a number one past the largest u64.
    "binary": seed(b"dc=x", [("a", False, [b"\xff\x00\x01", b"\x80"])], b"18446744073709551616"),
    # "a" as text and as binary values, beside names that must not match.
    "mixed": seed(b"cn=h,ou=devices",
                  [("a", True, [b"TRUE"]), ("A", True, [b"x"]), ("a", False, [b"\xfe"]), ("b", False, [])],
                  b"65536"),
    # "a" as port numbers, one with a plus sign and the largest.
    "ports": seed(b"ou=x", [("a", True, [b"22", b"+42", b"65535"])], b"0022"),
}

if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parent / "corpus" / "conversion"
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)
