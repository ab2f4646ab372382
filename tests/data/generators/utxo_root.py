#!/usr/bin/env python3
"""State roots and "OUTX" snapshots of small UTXO sets, computed apart from
the C++ code from the leaf, node and snapshot byte rules alone (standard
library only). Writes tests/data/utxo_known_answers.json next to this folder.

Usage: python3 utxo_root.py
"""
import hashlib
import json
import os
import struct


def sha3(data: bytes) -> bytes:
    return hashlib.sha3_256(data).digest()


def flags(entry):
    return (1 if entry["coinbase"] else 0) | (2 if entry["change"] else 0)


def leaf(e):
    owner = e["owner"].encode()
    record = b"ORVANE_UTXO_LEAF_V1" + bytes.fromhex(e["txid"])
    record += struct.pack(">IQI", e["index"], e["amount"], len(owner)) + owner
    record += struct.pack(">IB", e["height"], flags(e))
    return sha3(record)


def node(left, right):
    return sha3(b"ORVANE_UTXO_NODE_V1" + left + right)


def map_order(entries):
    # The set's order: txid as a byte string, then the index as a signed number.
    return sorted(entries, key=lambda e: (e["txid"].encode(), e["index"]))


def root(entries):
    if not entries:
        return sha3(b"ORVANE_UTXO_EMPTY_V1").hex()
    level = [leaf(e) for e in map_order(entries)]
    while len(level) > 1:
        level = [node(level[i], level[i + 1] if i + 1 < len(level) else level[i]) for i in range(0, len(level), 2)]
    return level[0].hex()


def snapshot(height, block_hash, entries):
    ordered = map_order(entries)
    out = b"OUTX" + struct.pack(">HI", 1, height) + bytes.fromhex(block_hash) + bytes.fromhex(root(entries))
    out += struct.pack(">I", len(ordered))
    for e in ordered:
        owner = e["owner"].encode()
        out += bytes.fromhex(e["txid"]) + struct.pack(">IQH", e["index"], e["amount"], len(owner)) + owner
        out += struct.pack(">IB", e["height"], flags(e))
    return out.hex()


def entry(txid, index, amount, owner, height, coinbase=False, change=False):
    return {"txid": txid, "index": index, "amount": amount, "owner": owner, "height": height,
            "coinbase": coinbase, "change": change}


A = "11" * 32
B = "ab" * 32
THREE = [
    entry(A, 0, 5000000000, "00112233445566778899aabbccddeeff00112233", 1, coinbase=True),
    entry(A, 1, 1, "ffeeddccbbaa99887766554433221100ffeeddcc", 7, change=True),
    entry(B, 0, 10512000000000000, "x", 2147483647),
]
# Index 2 before index 10: a numeric order, not the order of the decimal texts.
INDEX_ORDER = [entry(B, 10, 3, "b" * 40, 4), entry(B, 2, 4, "c" * 40, 4), entry(A, 7, 5, "d" * 40, 0)]
# 17 leaves: every level of the tree has an odd digest at its end.
SEVENTEEN = [
    entry(sha3(b"tx%d" % i).hex(), i % 3, 1000 + i, sha3(b"owner%d" % i).hex()[: 1 + i * 2 % 40], i,
          coinbase=i % 4 == 1, change=i % 4 == 2)
    for i in range(17)
]

ROOT_CASES = [
    ("empty", []),
    ("one", THREE[:1]),
    ("two", THREE[:2]),
    ("three", THREE),
    ("five", THREE + INDEX_ORDER[:2]),
    ("index order", INDEX_ORDER),
    ("seventeen", SEVENTEEN),
]

# A snapshot's amounts add up to at most the maximum supply: here exactly to it.
FULL_SUPPLY = THREE[:2] + [dict(THREE[2], amount=10512000000000000 - 5000000001)]

SNAPSHOT_CASES = [
    ("empty at genesis", 0, "ab" * 32, []),
    ("full supply", 2147483647, "0f" * 32, FULL_SUPPLY),
    ("seventeen", 16, "c3" * 32, SEVENTEEN),
]

known = {
    "roots": [{"name": name, "entries": entries, "root": root(entries)} for name, entries in ROOT_CASES],
    "snapshots": [
        {"name": name, "height": height, "blockHash": block_hash, "entries": entries, "root": root(entries),
         "bytes": snapshot(height, block_hash, entries)}
        for name, height, block_hash, entries in SNAPSHOT_CASES
    ],
}

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "utxo_known_answers.json")
with open(path, "w") as out:
    json.dump(known, out, indent=1)
    out.write("\n")
