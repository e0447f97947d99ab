#!/usr/bin/env python3
"""Known answers for the digest-at-cut component items, written from the item hash's definition alone.

Prints one C++ table row per vector: the item of each seed pair over a fixed input, then single-item
components the engine test builds for real. Rerun and paste when a vector is added; a changed value means
the hash, a seed or an item layout changed and every node comparing digests across a release would disagree.
"""

M = (1 << 64) - 1
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                      0x27D4EB2F165667C5)
K = 0x3c6ef372fe94f82b


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M


class Item:
    def __init__(self, a, b):
        self.a, self.b, self.n = a, b, 0

    def word(self, w):
        w &= M
        self.a = (rotl((self.a + w * P2) & M, 31) * P1) & M
        self.b = (P5 + rotl(self.b ^ rotl((w * P3) & M, 27), 29) * P4) & M
        self.n += 8
        return self

    def bytes(self, b):
        full = len(b) // 8 * 8
        for i in range(0, full, 8):
            self.word(int.from_bytes(b[i:i + 8], "little"))
        tail = int.from_bytes(b[full:], "little") if full < len(b) else 0
        return self.word(tail ^ ((len(b) % 8) << 56))

    def finish(self):
        def aval(x):
            x ^= x >> 33
            x = (x * P2) & M
            x ^= x >> 29
            x = (x * P3) & M
            x ^= x >> 32
            return x
        return aval(self.a ^ self.n), aval((self.b + K + self.n * P1) & M)


SEEDS = [
    ("TIER_SUMS", 0xc60c64e09c42324c, 0xf9b44ba1af391e93),
    ("HOLDS", 0x6443de92222dfcd3, 0xc34ee3730d609498),
    ("STAGE", 0x027b5843a819c75a, 0xace11b04eba80a81),
    ("IDEM", 0xa0b2d1f52e0591e1, 0xb6bbb2d649d3808e),
    ("IDENTITY", 0x3eea4ba6b3f15c68, 0x80522a68261b06b7),
    ("HISTORY", 0xdd21c55839dd26ef, 0x69e442398442bcbc),
    ("LEDGERS", 0x7b593f09bfc8f176, 0x73bef9cb628a32a5),
    ("LEDGER_SOURCES", 0x1990b8bb45b4bbfd, 0x5d51119cc0b5a8a2),
    ("CURRENCY", 0xb7c8326ccba08684, 0x26eb892ebefd2eab),
    ("CURRENCY_ENFORCED", 0x55ffac1e518c510b, 0x308220e01f24a4d0),
    ("SOURCES", 0xf43725cfd7781b92, 0x1a5458b1fd6c5ad9),
    ("FEATURES", 0x926e9f815d63e619, 0xe3eef0435b97d0c6),
    ("CONFIG_HEADER", 0x30a61932e34fb0a0, 0xcd81681539df56cf),
    ("CONFIG_MEMBER", 0xcedd92e4693b7b27, 0xd75b87a69606ccf4),
    ("RETENTION_FLOOR", 0x6d150c95ef2745ae, 0xa0f23f78744e42fd),
    ("RETENTION_PIPELINE", 0x0b4c864775131035, 0x8a845709d279f8fa),
    ("RETENTION_GROUP", 0xa983fff8fafedabc, 0x945ecedbb0a17ee3),
    ("IDEM_ALL", 0x47bb79aa80eaa543, 0x7df1666d2ee8f4e8),
]
SEED = {name: (a, b) for name, a, b in SEEDS}


def row(name, item):
    a, b = item.finish()
    print(f'    {{"{name}", 0x{a:016x}ULL, 0x{b:016x}ULL}},')


print("// Each seed pair over words 1, 0xfedcba9876543210, the 10 bytes \"obridb-cut\", word 7.")
for name, a, b in SEEDS:
    row(name, Item(a, b).word(1).word(0xfedcba9876543210).bytes(b"obridb-cut").word(7))

print("// Single-item components of the engine test.")
row("tier_sums (1, 2, 3, 100)", Item(*SEED["TIER_SUMS"]).word(1).word(2).word(3).word(100))
row("ledger_sources (5, 9)", Item(*SEED["LEDGER_SOURCES"]).word(5).word(9))
row("features (0x5, 7, 9)", Item(*SEED["FEATURES"]).word(5).word(7).word(9))
row("currencies enforced", Item(*SEED["CURRENCY_ENFORCED"]).word(1))
row("retention floor 0", Item(*SEED["RETENTION_FLOOR"]).word(0))
row("config bootstrap", Item(*SEED["CONFIG_HEADER"]).word(0))
