#!/usr/bin/env python3
"""Golden values for the ChainGuard network, computed apart from the C++ code.

Written from the rules text and its formulas alone, with the standard library
(hashlib.sha3_256 and plain integers), so that the C++ tests compare two
independent implementations of the same arithmetic. Writes
tests/data/chainguard_golden.json next to this folder.

Usage: python3 chainguard_golden.py
"""

import hashlib
import json
import os
import random
import struct

RULES_TEXT = "ChainGuard-V1;fixed-readout-8x16x8;q=1024;seed=1330796097;lcg=1664525,1013904223;hidden=(rng>>22)-512;bias=512;relu=0..1024;output=clip0..1024;weights=-4096..4096;batch=200;lr=1/8;round=truncate-toward-zero;alpha=initial-only;features=dt/3600,tx/4096,bytes/16777216,avgTx/10485760,exponent/32,mantissa/16777215,inputs/65536,outputs/65536;features=clip0..1024;predict=previous-to-current;gradient=sum(error*hidden);update=gradient/(200*1024*8);loss=sumSquaredError/(200*8);encoding=unsigned-big-endian;signed=offset4096;grad=offset2147483648;hash=SHA3-256;fork=accepted-chain-only;role=advisory"

SCALE = 1024
INPUTS, HIDDEN, OUTPUTS = 8, 16, 8
READOUT = HIDDEN + 1
SEED, MULTIPLIER, INCREMENT = 1330796097, 1664525, 1013904223
BATCH = 200
UPDATE_DIVISOR = 200 * 1024 * 8
LOSS_DIVISOR = 200 * 8
WEIGHT_LIMIT = 4096

GOLDEN_STEPS = 1000
SNAPSHOT_STEPS = [1, 2, 199, 200, 201, 300, 399, 400, 1000]
CHECKPOINT_STEP = 300


def sha3_hex(data: bytes) -> str:
    return hashlib.sha3_256(data).hexdigest()


def div_toward_zero(a: int, b: int) -> int:
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def clamp(v: int, lo: int, hi: int) -> int:
    return lo if v < lo else hi if v > hi else v


def hidden_weights():
    x = SEED
    rows = []
    for _ in range(HIDDEN):
        row = []
        for _ in range(INPUTS):
            x = (MULTIPLIER * x + INCREMENT) % (1 << 32)
            row.append((x >> 22) - 512)
        rows.append(row)
    return rows


W = hidden_weights()


class State:
    def __init__(self):
        self.weights = [[0] * HIDDEN + [512] for _ in range(OUTPUTS)]
        self.gradient = [[0] * READOUT for _ in range(OUTPUTS)]
        self.previous = [0] * INPUTS
        self.sample_count = 0
        self.sum_squared_error = 0
        self.last_loss = 0
        self.epochs = 0
        self.last_epoch_height = 0

    def encode(self) -> bytes:
        out = bytearray()
        for row in self.weights:
            for w in row:
                out += struct.pack(">I", w + WEIGHT_LIMIT)
        for row in self.gradient:
            for g in row:
                out += struct.pack(">I", ((g % (1 << 32)) + (1 << 31)) % (1 << 32))
        for f in self.previous:
            out += struct.pack(">I", f)
        out += struct.pack(">I", self.sample_count)
        out += struct.pack(">Q", self.sum_squared_error)
        out += struct.pack(">Q", self.last_loss)
        out += struct.pack(">I", self.epochs)
        out += struct.pack(">I", self.last_epoch_height)
        assert len(out) == 1148
        return bytes(out)

    def step(self, features, height):
        p = self.previous
        h = []
        for j in range(HIDDEN):
            s = sum(p[k] * W[j][k] for k in range(INPUTS)) + 512 * SCALE
            h.append(clamp(div_toward_zero(s, SCALE), 0, SCALE))
        h.append(SCALE)
        for r in range(OUTPUTS):
            t = sum(self.weights[r][k] * h[k] for k in range(HIDDEN)) + self.weights[r][HIDDEN] * SCALE
            y = clamp(div_toward_zero(t, SCALE), 0, SCALE)
            e = y - features[r]
            self.sum_squared_error += e * e
            for k in range(READOUT):
                self.gradient[r][k] += e * h[k]
        self.previous = list(features)
        self.sample_count += 1
        if self.sample_count == BATCH:
            for r in range(OUTPUTS):
                for k in range(READOUT):
                    w = self.weights[r][k] - div_toward_zero(self.gradient[r][k], UPDATE_DIVISOR)
                    self.weights[r][k] = clamp(w, -WEIGHT_LIMIT, WEIGHT_LIMIT)
                    self.gradient[r][k] = 0
            self.last_loss = self.sum_squared_error // LOSS_DIVISOR
            self.sum_squared_error = 0
            self.sample_count = 0
            self.epochs += 1
            self.last_epoch_height = height


def synthetic_features(count):
    """Block-like feature vectors: a drifting level with noise, runs of the
    extremes 0 and 1024, and single extreme values mixed in."""
    rng = random.Random(59_331)
    rows = []
    for i in range(count):
        phase = i % 97
        if phase < 6:
            rows.append([0] * INPUTS)
        elif phase < 12:
            rows.append([SCALE] * INPUTS)
        else:
            level = (i * 37) % SCALE
            row = [clamp(level + rng.randint(-300, 300), 0, SCALE) for _ in range(INPUTS)]
            if rng.random() < 0.2:
                row[rng.randrange(INPUTS)] = rng.choice([0, SCALE])
            rows.append(row)
    return rows


def block_hash(height: int) -> str:
    # The C++ test builds the same names: SHA3-256 of "block-" and the height.
    return sha3_hex(b"block-" + str(height).encode())


def checkpoint_record(profile: str, height: int, tip: str, state: State) -> bytes:
    body = b"CGAI0001" + profile.encode() + struct.pack(">I", height) + tip.encode() + state.encode()
    assert len(body) == 1288
    return body + sha3_hex(body).encode()


def profile_text(rules_digest, initial_digest, genesis, consensus) -> bytes:
    text = ("CGAI-PROFILE-V1\n" + "CGAI:1:" + rules_digest + ":" + initial_digest + ":200:200\n"
            + genesis + "\n" + consensus)
    assert len(text) == 290
    return text.encode()


def main():
    rules = RULES_TEXT.encode()
    assert len(rules) == 593
    initial = State().encode()
    commitment = b"CGAI-INITIAL-V1\n" + rules + b"\n" + initial
    assert len(commitment) == 1758
    rules_digest = sha3_hex(rules)
    initial_digest = sha3_hex(commitment)

    # Sample identity values, so that the profile formula is checked apart
    # from the genesis values that are built in at any one time.
    sample_genesis = sha3_hex(b"sample genesis")
    sample_consensus = sha3_hex(b"sample consensus")
    sample_profile = sha3_hex(profile_text(rules_digest, initial_digest, sample_genesis, sample_consensus))

    features = synthetic_features(GOLDEN_STEPS)
    state = State()
    snapshots = []
    checkpoint = None
    for height in range(1, GOLDEN_STEPS + 1):
        state.step(features[height - 1], height)
        if height in SNAPSHOT_STEPS:
            snapshots.append({
                "height": height,
                "stateBytesSha3": sha3_hex(state.encode()),
                "sampleCount": state.sample_count,
                "lastLoss": state.last_loss,
                "epochs": state.epochs,
                "lastEpochHeight": state.last_epoch_height,
            })
        if height == CHECKPOINT_STEP:
            record = checkpoint_record(sample_profile, height, block_hash(height), state)
            checkpoint = {
                "profileHash": sample_profile,
                "height": height,
                "tipHash": block_hash(height),
                "recordSha3": sha3_hex(record),
                "closingDigest": record[1288:].decode(),
            }

    golden = {
        "rulesTextLength": len(rules),
        "rulesSha3": rules_digest,
        "initialCommitmentLength": len(commitment),
        "initialCommitmentSha3": initial_digest,
        "initialStateBytesSha3": sha3_hex(initial),
        "hiddenWeights": W,
        "profile": {
            "genesisHash": sample_genesis,
            "consensusHash": sample_consensus,
            "profileHash": sample_profile,
        },
        "run": {
            "blockHash": "sha3-256 of 'block-' and the decimal height",
            "features": features,
            "snapshots": snapshots,
            "checkpoint": checkpoint,
        },
    }
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "chainguard_golden.json")
    with open(target, "w", encoding="ascii") as out:
        json.dump(golden, out, separators=(",", ":"))
        out.write("\n")


if __name__ == "__main__":
    main()
