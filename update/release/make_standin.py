#!/usr/bin/env python3
"""Writes the stand-in firmware release: firmware.bin and checksums.txt.

The real release bytes are not part of this repository, so the program
carries a stand-in of exactly the same shape: an image of 83 pages of 512
random-looking bytes and a table of 83 page checksums. Each page is crafted
(through its last two bytes) so that the unit's page checksum, CRC-16/CCITT-FALSE
over the page as stored in its flash, equals the page's table entry. A correct
transfer therefore verifies against the table exactly as a real release
would, and a corrupted one does not.

The output depends on nothing but this file: the generator is its own
(splitmix64), not Python's, so every Python 3 produces the same bytes.

    python3 update/release/make_standin.py   # rewrites the files beside it

It also records the image's SHA-256 in test-image.sha256, by which the build
knows the carried image is this stand-in. A real release replaces
firmware.bin and checksums.txt; this script is then no longer used.
"""

import hashlib
import math
import os
import sys

PAGE_SIZE = 512
PAGE_COUNT = 83
SEED = 0x0115_2026_0079_1836

# Facts of the release the stand-in must reproduce.
FIRST_ENTRIES = [28130, 45855, 38906, 46557, 43269, 51736, 46010, 46038]
SMALLEST_ENTRY = 10974
LARGEST_ENTRY = 60381
ENTRY_TOTAL = 0x003B3009


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & 0xFFFF_FFFF_FFFF_FFFF

    def next(self):
        self.state = (self.state + 0x9E37_79B9_7F4A_7C15) & 0xFFFF_FFFF_FFFF_FFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58_476D_1CE4_E5B9) & 0xFFFF_FFFF_FFFF_FFFF
        z = ((z ^ (z >> 27)) * 0x94D0_49BB_1331_11EB) & 0xFFFF_FFFF_FFFF_FFFF
        return z ^ (z >> 31)

    def below(self, n):
        """Uniform in 0 .. n-1, without modulo bias."""
        limit = (1 << 64) - (1 << 64) % n
        while True:
            v = self.next()
            if v < limit:
                return v % n

    def between(self, lo, hi):
        return lo + self.below(hi - lo + 1)

    def bytes(self, n):
        out = bytearray()
        while len(out) < n:
            out += self.next().to_bytes(8, "little")
        return bytes(out[:n])


def crc_table():
    table = []
    for byte in range(256):
        crc = byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
        table.append(crc & 0xFFFF)
    return table


CRC_TABLE = crc_table()


def crc16(data, crc=0xFFFF):
    """CRC-16/CCITT-FALSE: polynomial 0x1021, init 0xFFFF, no reflection, no xorout."""
    for b in data:
        crc = ((crc << 8) & 0xFFFF) ^ CRC_TABLE[(crc >> 8) ^ b]
    return crc


# Feeding two bytes d (big-endian) into a register r leaves
# g(r ^ d) with g(v) = crc16(v as two bytes, start 0), and g is a bijection of
# the 16-bit values. So for any register and any wanted checksum exactly one
# pair of closing bytes exists: d = r ^ g^-1(wanted).
def closing_inverse():
    inverse = [0] * 65536
    for v in range(65536):
        inverse[crc16(v.to_bytes(2, "big"), 0)] = v
    return inverse


def make_table(rng):
    # The 75 entries after the fixed ones: the smallest and the largest, and
    # 73 strictly between them whose sum closes the total.
    taken = set(FIRST_ENTRIES) | {SMALLEST_ENTRY, LARGEST_ENTRY}
    lo, hi = SMALLEST_ENTRY + 1, LARGEST_ENTRY - 1
    middle = []
    while len(middle) < 73:
        v = rng.between(lo, hi)
        if v not in taken:
            taken.add(v)
            middle.append(v)
    want = ENTRY_TOTAL - sum(FIRST_ENTRIES) - SMALLEST_ENTRY - LARGEST_ENTRY
    diff = want - sum(middle)
    while diff != 0:
        i = rng.below(len(middle))
        step = rng.between(1, min(abs(diff), 4000)) * (1 if diff > 0 else -1)
        v = middle[i] + step
        if lo <= v <= hi and v not in taken:
            taken.discard(middle[i])
            taken.add(v)
            middle[i] = v
            diff -= step
    rest = middle + [SMALLEST_ENTRY, LARGEST_ENTRY]
    for i in range(len(rest) - 1, 0, -1):  # Fisher-Yates
        j = rng.below(i + 1)
        rest[i], rest[j] = rest[j], rest[i]
    return FIRST_ENTRIES + rest


def make_page(rng, inverse, entry):
    while True:
        body = rng.bytes(PAGE_SIZE - 2)
        closing = crc16(body) ^ inverse[entry]
        page = body + closing.to_bytes(2, "big")
        words = sum(int.from_bytes(page[i:i + 2], "little") for i in range(0, PAGE_SIZE, 2))
        plain_sums = {sum(page), sum(page) & 0xFFFF, words, words & 0xFFFF}
        if entry not in plain_sums and page != b"\xff" * PAGE_SIZE:
            return page


def entropy_bits_per_byte(data):
    counts = [0] * 256
    for b in data:
        counts[b] += 1
    n = len(data)
    return -sum(c / n * math.log2(c / n) for c in counts if c)


def main():
    rng = SplitMix64(SEED)
    table = make_table(rng)
    inverse = closing_inverse()
    image = b"".join(make_page(rng, inverse, entry) for entry in table)

    assert len(table) == PAGE_COUNT and len(set(table)) == PAGE_COUNT
    assert min(table) == SMALLEST_ENTRY and max(table) == LARGEST_ENTRY
    assert sum(table) == ENTRY_TOTAL and table[:8] == FIRST_ENTRIES
    assert len(image) == PAGE_COUNT * PAGE_SIZE
    for p, entry in enumerate(table):
        assert crc16(image[p * PAGE_SIZE:(p + 1) * PAGE_SIZE]) == entry
    assert len(set(image)) == 256
    assert entropy_bits_per_byte(image) > 7.99

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "firmware.bin"), "wb") as f:
        f.write(image)
    with open(os.path.join(here, "checksums.txt"), "w", newline="\n") as f:
        f.write("".join(f"{entry}\n" for entry in table))
    # The build recognises the stand-in by this digest and refuses to put it
    # on real hardware; a real firmware.bin never matches it.
    with open(os.path.join(here, "test-image.sha256"), "w", newline="\n") as f:
        f.write(f"{hashlib.sha256(image).hexdigest()}  firmware.bin\n")
    print(f"firmware.bin: {len(image)} bytes, "
          f"{entropy_bits_per_byte(image):.4f} bits/byte; "
          f"checksums.txt: {len(table)} entries, sum 0x{sum(table):08X}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
