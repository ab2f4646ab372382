#!/usr/bin/env python3
"""Independent known answers for the PoWOrV hash and its pieces.

Written from the algorithm's description alone, with Python's standard
library (hashlib.sha3_256) and a BLAKE3 of its own below, so that the C++
engine is checked against code that shares nothing with it. Kept out of the
build; run it by hand and commit the JSON it writes:

    python3 tests/data/generators/poworv_known_answers.py > tests/data/poworv_known_answers.json
"""

import hashlib
import json
import struct

MASK64 = (1 << 64) - 1
G = 0x9E3779B97F4A7C15


def rotl64(x, n):
    return ((x << n) | (x >> (64 - n))) & MASK64


def le32(x):
    return struct.pack("<I", x)


def le64(x):
    return struct.pack("<Q", x & MASK64)


def sha3(data):
    return hashlib.sha3_256(data).digest()


# ---------------------------------------------------------------- profile
def profile(bits):
    """(MiB, steps) of compact bits with the consensus scaling instance."""
    base_bits, base_mb, base_steps, max_mb, max_steps = 0x1E00FFFF, 2048, 1024, 14746, 14746
    level_mult, shift, divisor, coeff = 97, 11, 14, 100
    exp, mant = bits >> 24, bits & 0xFFFFFF
    bexp, bmant = base_bits >> 24, base_bits & 0xFFFFFF
    if mant == 0 or exp < 3:
        level = 10000
    else:
        if bmant > mant:
            m = (bmant - mant) >> shift
        else:
            m = -((mant - bmant) >> shift)
        m = max(-32, min(32, m))
        level = (bexp - exp) * level_mult + m
        if level <= 0:
            return base_mb, base_steps
        level = min(level, 10000)
    num = coeff * level * base_mb
    den = divisor * 1000
    extra = num // den  # both positive: floor equals truncation
    total = base_mb + extra
    mib = base_mb if total < base_mb else min(total, max_mb)
    if total > max_mb:
        steps = max_steps if max_mb > base_mb else base_steps
    elif total <= base_mb:
        steps = base_steps
    else:
        steps = base_steps + ((total - base_mb) * (max_steps - base_steps)) // (max_mb - base_mb)
    return mib, steps


# ---------------------------------------------------------------- SipHash
def siphash(k0, k1, m):
    s0 = k0 ^ 0x736F6D6570736575
    s1 = k1 ^ 0x646F72616E646F6D
    s2 = k0 ^ 0x6C7967656E657261
    s3 = k1 ^ 0x7465646279746573

    def sipround():
        nonlocal s0, s1, s2, s3
        s0 = (s0 + s1) & MASK64; s1 = rotl64(s1, 13); s1 ^= s0; s0 = rotl64(s0, 32)
        s2 = (s2 + s3) & MASK64; s3 = rotl64(s3, 16); s3 ^= s2
        s0 = (s0 + s3) & MASK64; s3 = rotl64(s3, 21); s3 ^= s0
        s2 = (s2 + s1) & MASK64; s1 = rotl64(s1, 17); s1 ^= s2; s2 = rotl64(s2, 32)

    s3 ^= m
    sipround(); sipround()
    s0 ^= m
    s2 ^= 0xFF
    for _ in range(4):
        sipround()
    return s0 ^ s1 ^ s2 ^ s3


# ---------------------------------------------------------------- BLAKE3
IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT = 1, 2, 4, 8
M32 = 0xFFFFFFFF


def rotr32(x, n):
    return ((x >> n) | (x << (32 - n))) & M32


def g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32; s[d] = rotr32(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M32; s[b] = rotr32(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b] + y) & M32; s[d] = rotr32(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M32; s[b] = rotr32(s[b] ^ s[c], 7)


def compress(cv, block, counter, blen, flags):
    m = list(struct.unpack("<16I", block.ljust(64, b"\0")))
    s = list(cv) + IV[:4] + [counter & M32, (counter >> 32) & M32, blen, flags]
    for r in range(7):
        g(s, 0, 4, 8, 12, m[0], m[1]); g(s, 1, 5, 9, 13, m[2], m[3])
        g(s, 2, 6, 10, 14, m[4], m[5]); g(s, 3, 7, 11, 15, m[6], m[7])
        g(s, 0, 5, 10, 15, m[8], m[9]); g(s, 1, 6, 11, 12, m[10], m[11])
        g(s, 2, 7, 8, 13, m[12], m[13]); g(s, 3, 4, 9, 14, m[14], m[15])
        m = [m[i] for i in PERM]
    return [s[i] ^ s[i + 8] for i in range(8)]


def blake3(data):
    """BLAKE3-256, built as the tree of chunk and parent nodes directly."""
    chunks = [data[i:i + 1024] for i in range(0, len(data), 1024)] or [b""]

    def chunk_node(index, chunk):
        blocks = [chunk[i:i + 64] for i in range(0, len(chunk), 64)] or [b""]
        cv = IV
        for j, block in enumerate(blocks[:-1]):
            cv = compress(cv, block, index, 64, CHUNK_START if j == 0 else 0)
        flags = CHUNK_END | (CHUNK_START if len(blocks) == 1 else 0)
        return (cv, blocks[-1], index, len(blocks[-1]), flags)

    def cv_of(node):
        cv, block, counter, blen, flags = node
        return compress(cv, block, counter, blen, flags)

    def subtree(first, count):
        if count == 1:
            return chunk_node(first, chunks[first])
        left = 1 << ((count - 1).bit_length() - 1)  # largest power of two below count
        l, r = subtree(first, left), subtree(first + left, count - left)
        return (IV, struct.pack("<8I", *cv_of(l)) + struct.pack("<8I", *cv_of(r)), 0, 64, PARENT)

    cv, block, _, blen, flags = subtree(0, len(chunks))
    return struct.pack("<8I", *compress(cv, block, 0, blen, flags | ROOT))


# ---------------------------------------------------------------- PoWOrV
def dataset_seed(mib, steps):
    return sha3(le32(mib) + le32(steps) + b"Orvane-PoWOrV-RAM-Buffer-v1")


def dataset_word(seed, index):
    return struct.unpack("<Q", sha3(seed + le64(index))[:8])[0]


def poworv(header, bits, nonce):
    mib, steps = profile(bits)
    words = mib * 131072
    seed = dataset_seed(mib, steps)
    h1 = sha3(header + le64(nonce))
    k0, k1 = struct.unpack("<QQ", h1[:16])
    state = nonce ^ k0 ^ rotl64(k1, 17) ^ G
    acc = 0
    for r in range(steps):
        idx = siphash(k0 ^ acc, (k1 + state) & MASK64, state ^ acc ^ (r << 32))
        v = dataset_word(seed, idx % words)
        acc = (rotl64(acc ^ idx ^ v, 17) + G + r) & MASK64
        state = rotl64((state + v + r) & MASK64, 23) ^ acc
    h2 = blake3(h1 + le64(acc) + le64(nonce))
    h3 = sha3(h2 + le64(acc) + le64(nonce))
    return h1, sha3(h3 + le64(nonce))


def pow_header(tag_byte):
    """A 164-byte header shaped like a block's: the tag, then a fixed pattern."""
    return b"ORVPOW1\0" + bytes((tag_byte + 13 * i) & 0xFF for i in range(156))


def main():
    cases = []
    for header, bits, nonce in [
        (pow_header(1), 0x1E00FFFF, 0),
        (pow_header(1), 0x1E00FFFF, 1),
        (pow_header(2), 0x1E00FFFF, 0xFFFFFFFFFFFFFFFF),
        (b"\x00", 0x1E00FFFF, 42),
        (bytes(range(128)), 0x1E00FFFF, 7),  # header plus nonce fill exactly one SHA-3 block
        (pow_header(3), 0x1D00FFFF, 0x0123456789ABCDEF),
        (pow_header(4), 0x1D00FFFF, 5),
        (pow_header(5), 0x1E000000, 9),  # zero mantissa: the largest profile
    ]:
        h1, result = poworv(header, bits, nonce)
        mib, steps = profile(bits)
        cases.append({"header": header.hex(), "bits": bits, "nonce": str(nonce), "mib": mib, "steps": steps,
                      "h1": h1.hex(), "hash": result.hex()})

    seeds = [{"mib": mib, "steps": steps, "seed": dataset_seed(mib, steps).hex(),
              "words": {str(i): str(dataset_word(dataset_seed(mib, steps), i))
                        for i in (0, 1, 2, 1000, mib * 131072 - 1)}}
             for mib, steps in [(2048, 1024), (3466, 2556), (14746, 14746)]]

    a = bytes(range(32))
    b = bytes(range(32, 64))
    proof = {"a": a.hex(), "b": b.hex(), "x": 7, "y": 0xDEADBEEF,
             "hex": blake3(b"POWORV_PROOF_V1" + a + b + le32(7) + le32(0xDEADBEEF)).hex()}

    sip = [{"k0": str(k0), "k1": str(k1), "m": str(m), "out": str(siphash(k0, k1, m))}
           for k0, k1, m in [(0x0123456789ABCDEF, 0xFEDCBA9876543210, 0x1111222233334444), (0, 0, 0),
                             (MASK64, MASK64, MASK64)]]

    json.dump({"comment": "Computed by generators/poworv_known_answers.py; 64-bit values as decimal strings.",
               "hashes": cases, "seeds": seeds, "proof": proof, "siphash": sip}, fp=__import__("sys").stdout,
              indent=1)
    print()


if __name__ == "__main__":
    main()
