// The UTXO snapshot, magic "OUTX" version 1: the binary image of a UTXO set
// bound to its anchor block's hash and to the set's state root, big-endian
// throughout. The node caches its own set in this form and serves it to light
// clients, and a light wallet installs one received from a peer. Pure
// functions of bytes with no lock, store or socket; the chain state supplies
// the set and the anchor and guards them while these run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/UTXO.h"
#include "consensus/Block.h"

namespace UtxoSnapshot {

inline constexpr std::string_view MAGIC = "OUTX";
inline constexpr uint16_t VERSION = 1;
inline constexpr size_t HEADER_SIZE = 78;
// The header's anchor hash: 32 raw bytes after the magic, version and height.
inline constexpr size_t ANCHOR_HASH_OFFSET = 10;
inline constexpr size_t ANCHOR_HASH_BYTES = 32;
inline constexpr size_t ENTRY_FIXED_SIZE = 51;  // an entry is this plus its owner's length
// The limits are consensus constants, bound into the consensus commitment.
inline constexpr size_t MAX_SNAPSHOT_SIZE = Block::MAX_UTXO_SNAPSHOT_BYTES;
inline constexpr uint32_t MAX_ENTRY_COUNT = Block::MAX_UTXO_SNAPSHOT_ENTRIES;
inline constexpr size_t MAX_OWNER_LENGTH = 40;

// What the header of a snapshot that was read says.
struct Header {
    int32_t height = -1;     // the anchor block's height
    std::string blockHash;   // the anchor block's hash, 64 lowercase hex
    std::string utxoRoot;    // the state root of the entries, 64 lowercase hex
    uint32_t entryCount = 0;
};

// The snapshot of `set` anchored at a block of height `height` (>= 0) with
// hash `anchorHash`, whose state root the caller computed as `utxoRoot`.
// Throws std::runtime_error "Invalid snapshot anchor hash" when either hash
// is not 32 bytes of hex, "Malformed UTXO cannot be exported" for an entry
// the format cannot carry, and "UTXO snapshot exceeds protocol limit" above
// MAX_SNAPSHOT_SIZE bytes. Nothing is built in part.
[[nodiscard]] std::string encode(int32_t height, const std::string& anchorHash, const std::string& utxoRoot,
                                 const UTXOSet& set);

// The entries of a set in snapshot form, with the state root they commit
// to, before the anchor is known: what an export builds once, compares with
// its tip and then completes.
struct Body {
    std::string bytes;       // header space, then the entries; empty when over the limit
    std::string utxoRoot;    // the set's state root, 64 lowercase hex
    size_t entryCount = 0;
};

// The body of `set`, its root computed from the written entries on every
// core. Throws std::runtime_error "Malformed UTXO cannot be exported" for an
// entry the format or the root cannot carry. A set whose snapshot would
// pass MAX_SNAPSHOT_SIZE gets its root alone (the limit is named by finish).
[[nodiscard]] Body encodeBody(const UTXOSet& set);

// The body of `set` whose state root the caller already holds: `utxoRoot`,
// taken from the set itself (the active set keeps its root and the levels
// below it), so no entry is hashed again. Throws "Malformed UTXO cannot be
// exported" for an entry the format cannot carry; a set over the limit gets
// the root alone, as above.
[[nodiscard]] Body encodeBody(const UTXOSet& set, std::string utxoRoot);

// The snapshot of a body anchored at a block of height `height` (>= 0) with
// hash `anchorHash`. Throws "Invalid snapshot anchor hash" as encode does,
// then "UTXO snapshot exceeds protocol limit" for a body over the limit.
[[nodiscard]] std::string finish(Body body, int32_t height, const std::string& anchorHash);

// Reads a whole snapshot: every count and length is held against its limit
// and the bytes left, each entry against the field rules, and the header's
// root against the root recomputed from the entries. On success `out` holds
// the entries, `header` describes them, and true is returned; on any refusal
// false, with `out` and `header` untouched. Never throws for bad input.
[[nodiscard]] bool decode(std::string_view bytes, UTXOSet& out, Header& header);

// Checks a whole snapshot as decode does, without building the set, and
// refuses one whose entries do not stand in the set's order (each outpoint
// above the one before): what a reader that holds no set can check. True
// with `header` set when its entries give the root it states; on refusal
// false with `header` untouched. Never throws for bad input.
[[nodiscard]] bool verifyInOrder(std::string_view bytes, Header& header);

}  // namespace UtxoSnapshot
