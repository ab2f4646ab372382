#!/usr/bin/env python3
"""The consensus checksum text and its CRC-32, written from the list of
consensus values alone (standard library zlib), apart from the C++ code.

    python3 tests/data/generators/consensus_checksum.py

Prints the text, its length and the checksum in lowercase hex. Kept out of the build.
"""
import zlib

GENESIS_NONCE = 8996155
GENESIS_POW_COMMITMENT = "d9c29fa27dbf1c5c2074617646543f2a1a64df72fed75e16a6be713579bb9694"

VALUES = [
    # monetary rules
    6, 200, 1000000000, 300, 105120, 525600, 10000000000, 1, 2016,
    "SINGLE-AUTHENTICATED-INPUT-OWNER-CHANGE-ZERO-CONF-V1",
    # ChainGuard, mempool and size limits
    200, 0, 20, 100000, 20000, 5000, 3600, 86400, 10000, 10485760, 1000, 1000, 49856, 64, 64, 64, 40, 144, 194,
    # chain protection; the three floating-point zeros print as "0"
    0, 0, 0, 0, 0, 0, 7200, 0, 0, 0, 0,
    "ORVANE-POWORV-V1", "POWORV-CUMULATIVE-WORK-V1", "POWORV-V1-STATE-BOUND-SHA3-BLAKE3-SEQUENTIAL-RAMWALK",
    "ORVANE-TX-SIGN-V1-GROUPED-WITNESS", "ORVANE-TXID-V1-GROUPED-WITNESS",
    "ECDSA-SECP256K1-COMPRESSED-33-SPHINCS-SHAKE256F-64",
    # genesis identity
    0x1E00FFFF, 1789328322, GENESIS_NONCE, 1,
    GENESIS_POW_COMMITMENT,
]

text = "".join(str(v) for v in VALUES)
print(text)
print(len(text))
print(format(zlib.crc32(text.encode()), "x"))
