#!/usr/bin/env python3
"""Independent state roots of small UTXO sets, from the leaf and node rules.

Prints the roots the chain tests expect. Standard library only; not part of the build.
"""
import hashlib
import struct


def sha3(data: bytes) -> bytes:
    return hashlib.sha3_256(data).digest()


def leaf(txid_hex, index, amount, owner, height, coinbase, change):
    record = b"ORVANE_UTXO_LEAF_V1" + bytes.fromhex(txid_hex)
    record += struct.pack(">IQI", index, amount, len(owner)) + owner.encode()
    record += struct.pack(">IB", height, (1 if coinbase else 0) | (2 if change else 0))
    return sha3(record)


def node(left, right):
    return sha3(b"ORVANE_UTXO_NODE_V1" + left + right)


def root(entries):
    if not entries:
        return sha3(b"ORVANE_UTXO_EMPTY_V1").hex()
    level = [leaf(*e) for e in sorted(entries, key=lambda e: (e[0].encode(), e[1]))]
    while len(level) > 1:
        level = [node(level[i], level[i + 1] if i + 1 < len(level) else level[i]) for i in range(0, len(level), 2)]
    return level[0].hex()


A = "11" * 32
B = "ab" * 32
ENTRIES = [
    (A, 0, 5000000000, "00112233445566778899aabbccddeeff00112233", 1, True, False),
    (A, 1, 1, "ffeeddccbbaa99887766554433221100ffeeddcc", 7, False, True),
    (B, 0, 10512000000000000, "x", 2147483647, False, False),
]

print("empty", root([]))
print("one", root(ENTRIES[:1]))
print("three", root(ENTRIES))
