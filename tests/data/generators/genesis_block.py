#!/usr/bin/env python3
"""Independent construction of the genesis block's coinbase id, PoW header and
proof-of-work hash, from the byte rules alone (standard library only; the
PoWOrV hash comes from poworv_known_answers.py beside this file).

    python3 tests/data/generators/genesis_block.py AI_RULES AI_INITIAL_STATE NONCE POW_COMMITMENT

Prints the coinbase id (the block's Merkle root), the empty-set state root,
the 164-byte header in hex and the PoWOrV hash for the nonce. Kept out of the build.
"""
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(__file__))
from poworv_known_answers import poworv  # noqa: E402

TIMESTAMP = 1789328322
DATA = b"The Truth - 13/Sep/2026 -- Those who steal in silence raise flags of war so you don't hear them."
AMOUNTS = [
    10000000000, 1000000000, 10512000000000000, 300, 105120, 525600, 2016, 6, 200, 503382015,
    0, 0, 0, 0, 0, 0, 0, 7200, 0, 0,
    2048, 1024, 64, 100, 100, 64, 64, 16777216, 10000, 0, 0, 20, 100000, 20000, 5000, 3600, 86400,
    10485760, 1000, 1000, 49856, 64, 64, 64, 40, 144, 194, 200, 1,
]


def sha3(data):
    return hashlib.sha3_256(data).digest()


def prefixed16(text):
    return struct.pack("<H", len(text)) + text


def coinbase_id(ai_rules, ai_initial):
    message = ("SINGLE-AUTHENTICATED-INPUT-OWNER-CHANGE-ZERO-CONF-V1|CGAI:1:%s:%s:200:200" % (ai_rules, ai_initial)).encode()
    assert len(message) == 197
    preimage = b"ORVANE-TXID-V1-GROUPED-WITNESS\0" + struct.pack("<q", TIMESTAMP) + struct.pack("<H", 0)
    preimage += struct.pack("<H", len(AMOUNTS))
    for i, amount in enumerate(AMOUNTS):
        preimage += struct.pack("<q", amount) + prefixed16(("0" * 38 + "%02X" % i).encode())
    preimage += prefixed16(message) + struct.pack("<H", 0)
    return sha3(preimage).hex()


def pow_header(merkle_root, state_root):
    header = b"ORVPOW1\0" + struct.pack("<ii", 1, 0)
    for text in ("00" * 32, merkle_root, state_root):
        header += bytes.fromhex(text)[::-1]
    header += sha3(DATA) + struct.pack("<qIII", TIMESTAMP, 0x1E00FFFF, 2048, 1024)
    assert len(header) == 164
    return header


def main():
    ai_rules, ai_initial, nonce = sys.argv[1], sys.argv[2], int(sys.argv[3])
    assert sum(AMOUNTS) == 10512011531566544 and len(AMOUNTS) == 49 and len(DATA) == 96
    merkle_root = coinbase_id(ai_rules, ai_initial)
    state_root = sha3(b"ORVANE_UTXO_EMPTY_V1").hex()
    header = pow_header(merkle_root, state_root)
    print("coinbase_id", merkle_root)
    print("state_root", state_root)
    print("header", header.hex())
    print("hash", poworv(header, 0x1E00FFFF, nonce)[1].hex())


if __name__ == "__main__":
    main()
