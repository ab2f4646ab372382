#!/usr/bin/env python3
"""Computes the golden wallet restorations in tests/data/wallet-golden.json
without any of the node's code: BIP39 and BIP32 from the algorithm texts with
hashlib, the secp256k1 public key with the openssl command, and the SPHINCS+
public key with the small key-generation model below, which is first checked
against the published key pairs of sphincs-shake-256f-simple.json.

Usage: make_golden_wallets.py <sphincs vectors json> <bip39 word list> > wallet-golden.json
"""
import hashlib
import hmac
import json
import subprocess
import sys
import tempfile

N = 32          # hash bytes
W = 16          # Winternitz parameter
LEN = 67        # 64 message chains + 3 checksum chains
TOP_LAYER = 16  # d - 1
TREE_HEIGHT = 4 # h / d
DOMAIN = b"Orvane_SPHINCS+_v1_deterministic_seed"


def shake(*parts, length=N):
    return hashlib.shake_256(b"".join(parts)).digest(length)


def adrs(layer, tree, kind, keypair=0, word6=0, word7=0):
    return (layer.to_bytes(4, "big") + tree.to_bytes(12, "big") + kind.to_bytes(4, "big")
            + keypair.to_bytes(4, "big") + word6.to_bytes(4, "big") + word7.to_bytes(4, "big"))


def wots_leaf(sk_seed, pk_seed, leaf):
    ends = []
    for chain in range(LEN):
        value = shake(pk_seed, adrs(TOP_LAYER, 0, 5, leaf, chain, 0), sk_seed)  # WOTS_PRF
        for step in range(W - 1):
            value = shake(pk_seed, adrs(TOP_LAYER, 0, 0, leaf, chain, step), value)  # F
        ends.append(value)
    return shake(pk_seed, adrs(TOP_LAYER, 0, 1, leaf), b"".join(ends))  # T_len, WOTS_PK


def sphincs_root(sk_seed, pk_seed):
    nodes = [wots_leaf(sk_seed, pk_seed, leaf) for leaf in range(1 << TREE_HEIGHT)]
    for height in range(1, TREE_HEIGHT + 1):
        nodes = [shake(pk_seed, adrs(TOP_LAYER, 0, 2, 0, height, index), nodes[2 * index], nodes[2 * index + 1])
                 for index in range(len(nodes) // 2)]
    return nodes[0]


def sphincs_keypair(seed96):
    sk_seed, sk_prf, pk_seed = seed96[:32], seed96[32:64], seed96[64:]
    root = sphincs_root(sk_seed, pk_seed)
    return pk_seed + root, sk_seed + sk_prf + pk_seed + root


def mnemonic_from_entropy(entropy, words):
    bits = int.from_bytes(entropy, "big")
    checksum_bits = len(entropy) * 8 // 32
    bits = (bits << checksum_bits) | (hashlib.sha256(entropy).digest()[0] >> (8 - checksum_bits))
    count = (len(entropy) * 8 + checksum_bits) // 11
    return " ".join(words[(bits >> (11 * (count - 1 - i))) & 0x7ff] for i in range(count))


def compressed_public_key(secret):
    # SEC1 ECPrivateKey DER for secp256k1, handed to the openssl command.
    der = bytes.fromhex("302e0201010420") + secret + bytes.fromhex("a00706052b8104000a")
    with tempfile.NamedTemporaryFile(suffix=".der") as key_file:
        key_file.write(der)
        key_file.flush()
        spki = subprocess.run(["openssl", "ec", "-inform", "DER", "-in", key_file.name, "-pubout", "-outform", "DER",
                               "-conv_form", "compressed"], check=True, capture_output=True).stdout
    return spki[-33:]


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def golden(mnemonic):
    seed = hashlib.pbkdf2_hmac("sha512", mnemonic.encode(), b"mnemonic", 2048, 64)
    master = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    secret = master[:32]
    public = compressed_public_key(secret)
    pq_seed = hashlib.shake_256(seed + DOMAIN).digest(96)
    pq_public, pq_secret = sphincs_keypair(pq_seed)
    public_key = public.hex() + pq_public.hex()
    return {
        "mnemonic": mnemonic,
        "bip39_seed": seed.hex(),
        "ecdsa_secret": secret.hex(),
        "ecdsa_public_compressed": public.hex(),
        "pq_seed_96": pq_seed.hex(),
        "pq_public": pq_public.hex(),
        "private_key": secret.hex() + pq_secret.hex(),
        "public_key": public_key,
        "address": hash160(bytes.fromhex(public_key)).hex(),
    }


def main():
    vectors = json.load(open(sys.argv[1]))
    for pair in vectors["keypair_vectors"]:
        public, secret = sphincs_keypair(bytes.fromhex(pair["seed"]))
        assert public.hex() == pair["pk"] and secret.hex() == pair["sk"], pair["name"]
    words = open(sys.argv[2]).read().split()
    assert len(words) == 2048
    cases = [
        mnemonic_from_entropy(bytes(range(0x10, 0x30)), words),          # 24 words
        "legal winner thank year wave sausage worth useful legal winner thank yellow",  # 12 words, BIP39 vector 2
    ]
    out = {
        "how": "computed by tests/wallet/make_golden_wallets.py: hashlib PBKDF2/HMAC/SHAKE256/RIPEMD-160, "
               "`openssl ec` for the secp256k1 point, and a SPHINCS+ top-tree model checked against the "
               "published key pairs " + ", ".join(p["name"] for p in vectors["keypair_vectors"]),
        "cases": [golden(m) for m in cases],
    }
    json.dump(out, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
