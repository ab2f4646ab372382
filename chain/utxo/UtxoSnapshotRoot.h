// The state root of a UTXO set computed from the entries of its "OUTX"
// snapshot instead of from the map. An entry's leaf record is its snapshot
// bytes with the root's tag in front and the owner length widened to four
// bytes, so the leaves come from one sequential read of the snapshot, and
// the tree is hashed on every core at once, with no walk over the map's
// scattered nodes. The result equals UtxoRoot::calculateUtxoRoot of the set
// the entries describe when they stand in that set's order: an export
// writes them so, and the reader checks it before it relies on this.
// Pure; takes no lock; the threads it starts are joined before it returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace UtxoSnapshotRoot {

// Where each of `count` entries starts in `entries` (the bytes after the
// header), in order; empty when an entry's owner length is outside 1 to 40
// or an entry runs past the end. Reads nothing else of an entry.
[[nodiscard]] std::optional<std::vector<size_t>> entryOffsets(std::span<const uint8_t> entries, size_t count);

// The root, as 64 lowercase hex, over the entries starting at `offsets` in
// `entries`, leaves in that order; `offsets` as entryOffsets gives them.
// Nothing when `stop` (may be null) is set before the work is done: a
// caller that no longer needs the root ends it early.
[[nodiscard]] std::optional<std::string> rootOfEntries(std::span<const uint8_t> entries,
                                                       const std::vector<size_t>& offsets,
                                                       const std::atomic<bool>* stop = nullptr);

}  // namespace UtxoSnapshotRoot
