#!/usr/bin/env python3
"""Known-answer vectors for the history record fold and the account event fold, computed independently of the C++
code: the hash is written out here from its definition, step by step, and run over fixed records whose bytes are
made by a simple rule. test_history_digest.cpp pins the printed digests. Run: python3 history_digest_vectors.py"""

M = (1 << 64) - 1
P1 = 0x9E3779B185EBCA87
P2 = 0xC2B2AE3D27D4EB4F
P3 = 0x165667B19E3779F9
P4 = 0x85EBCA77C2B2AE63
P5 = 0x27D4EB2F165667C5
K = 0x3C6EF372FE94F82B


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M


def aval(x):
    x ^= x >> 33
    x = (x * P2) & M
    x ^= x >> 29
    x = (x * P3) & M
    x ^= x >> 32
    return x


class Hash:
    def __init__(self, a, b):
        self.a, self.b, self.length = a, b, 0

    def word(self, w):
        w &= M
        self.a = (rotl((self.a + w * P2) & M, 31) * P1) & M
        self.b = (P5 + rotl(self.b ^ rotl((w * P3) & M, 27), 29) * P4) & M
        self.length += 8

    def bytes(self, b):
        full = len(b) // 8
        for i in range(full):
            self.word(int.from_bytes(b[8 * i:8 * i + 8], "little"))
        rest = b[8 * full:]
        tail = int.from_bytes(rest + bytes(8 - len(rest)), "little")
        self.word(tail ^ ((len(b) % 8) << 56))

    def finish(self):
        ha = aval(self.a ^ self.length)
        hb = aval((self.b + K + self.length * P1) & M)
        return ha, hb


def u(b, off, n):
    return int.from_bytes(b[off:off + n], "little")


def rec_hash(r):
    h = Hash(0xDD21C55839DD26EF, 0x69E442398442BCBC)
    h.bytes(r[0:32])
    for off, n in ((100, 1), (140, 1), (80, 8), (88, 4), (228, 4), (32, 8), (40, 8), (48, 8), (56, 8), (64, 8),
                   (232, 4)):
        h.word(u(r, off, n))
    h.bytes(r[102:102 + min(r[139], 37)])
    for off, n in ((96, 4), (101, 1), (236, 4), (72, 8), (144, 8), (152, 8), (160, 8), (168, 8), (176, 8), (184, 8)):
        h.word(u(r, off, n))
    return h.finish()


def event_hash(e, seq, position, flags):
    h = Hash(0xE5F2F35C06D66FCA, 0x478B9E3E8F106A11)
    h.word(seq)
    h.word(position)
    if not flags & 1:
        h.word(u(e, 0, 8))
    h.word(flags & 1)
    h.word(u(e, 8, 4))
    h.word(u(e, 12, 4))
    for off in (16, 24, 32, 40, 48, 56):
        h.word(u(e, off, 8))
    if e[74]:
        h.word(u(e, 64, 8))
    h.word(e[74])
    h.word(e[72])
    h.word(e[73])
    h.length = 128
    return h.finish()


def digest(hashes):
    sa = sum(a for a, _ in hashes) & M
    sb = sum(b for _, b in hashes) & M
    return len(hashes), sa, sb


def pattern(n, seed):
    """Byte i of a fixed item: (seed + 31 i) mod 256, a rule the C++ test repeats."""
    return bytearray((seed + 31 * i) % 256 for i in range(n))


def record(seed, txn_id_len):
    r = pattern(384, seed)
    r[139] = txn_id_len
    return bytes(r)


def event(seed, has_value):
    e = pattern(80, seed)
    e[74] = has_value
    return bytes(e)


def show(name, d):
    print(f"{name}: count {d[0]} sum_a 0x{d[1]:016x} sum_b 0x{d[2]:016x}")


if __name__ == "__main__":
    for seed, n in ((1, 8), (2, 9), (3, 0), (4, 37), (5, 200)):
        show(f"record seed {seed} txn id length {n}", digest([rec_hash(record(seed, n))]))
    show("records seeds 1..5 together",
         digest([rec_hash(record(s, n)) for s, n in ((1, 8), (2, 9), (3, 0), (4, 37), (5, 200))]))
    for flags in (0, 1):
        for has_value in (0, 1):
            show(f"event seed 7 seq 1000 position 3 flags {flags} has_value {has_value}",
                 digest([event_hash(event(7, has_value), 1000, 3, flags)]))
