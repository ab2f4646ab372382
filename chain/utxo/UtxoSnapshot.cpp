#include "chain/utxo/UtxoSnapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSetWalk.h"
#include "chain/utxo/UtxoSnapshotRoot.h"
#include "common/ByteIO.h"
#include "common/CryptoUtils.h"
#include "common/LargeBuffer.h"
#include "consensus/Block.h"
#include "crypto/endian.h"
#include "crypto/hex.h"

namespace UtxoSnapshot {
namespace {

using Bytes32 = std::array<uint8_t, 32>;

constexpr uint32_t kHeightLimit = 0x80000000u;  // heights and output indexes stay below 2^31
constexpr uint8_t kCoinbaseFlag = 1;
constexpr uint8_t kChangeFlag = 2;

[[noreturn]] void refuseMalformedEntry() { throw std::runtime_error("Malformed UTXO cannot be exported"); }

bool decodeHash(const std::string& hex, Bytes32& out) {
    try {
        const std::vector<uint8_t> bytes = fromHex(hex);
        if (bytes.size() != out.size()) return false;
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The txid's bytes of an entry the format can carry; throws for any other.
Bytes32 exportableTxid(const UTXOPointer& outpoint, const UTXOInfo& output) {
    Bytes32 txid;
    bool decoded = false;
    try {
        decoded = UtxoRoot::decodeTxid(outpoint.txid, txid);
    } catch (const std::runtime_error&) {
        decoded = false;
    }
    const bool exportable = decoded && outpoint.outputIndex >= 0 && output.amount > 0 && output.height >= 0 &&
                            !output.owner.empty() && output.owner.size() <= MAX_OWNER_LENGTH &&
                            !(output.isCoinbase && output.isChange);
    if (!exportable) refuseMalformedEntry();
    return txid;
}

size_t encodedSize(const UTXOSet& set) {
    size_t size = HEADER_SIZE;
    for (const auto& entry : set) size += ENTRY_FIXED_SIZE + entry.second.owner.size();
    return size;
}

// Whether the snapshot of `set` stays within MAX_SNAPSHOT_SIZE. An
// exportable entry has at most MAX_OWNER_LENGTH owner bytes, so only a set
// near the limit is measured.
bool fitsLimit(const UTXOSet& set) {
    const size_t bound = HEADER_SIZE + set.size() * (ENTRY_FIXED_SIZE + MAX_OWNER_LENGTH);
    return bound <= MAX_SNAPSHOT_SIZE || encodedSize(set) <= MAX_SNAPSHOT_SIZE;
}

// Writes big-endian fields into a buffer sized in advance for all of them.
class FieldWriter {
public:
    explicit FieldWriter(std::string& buffer, size_t from = 0)
        : start_(reinterpret_cast<uint8_t*>(buffer.data())), at_(start_ + from) {}

    [[nodiscard]] size_t written() const noexcept { return static_cast<size_t>(at_ - start_); }

    template <typename T>
    void be(T value) {
        orvane::endian::storeBE<T>(at_, value);
        at_ += sizeof(T);
    }
    void u8(uint8_t value) { *at_++ = value; }
    void bytes(std::span<const uint8_t> run) { at_ = std::copy(run.begin(), run.end(), at_); }
    void text(std::string_view run) {
        std::memcpy(at_, run.data(), run.size());
        at_ += run.size();
    }

private:
    uint8_t* start_;
    uint8_t* at_;
};

void writeEntry(FieldWriter& out, const UTXOPointer& outpoint, const UTXOInfo& output) {
    out.bytes(exportableTxid(outpoint, output));
    out.be<uint32_t>(static_cast<uint32_t>(outpoint.outputIndex));
    out.be<uint64_t>(static_cast<uint64_t>(output.amount));
    out.be<uint16_t>(static_cast<uint16_t>(output.owner.size()));
    out.text(output.owner);
    out.be<uint32_t>(static_cast<uint32_t>(output.height));
    out.u8(static_cast<uint8_t>((output.isChange ? kChangeFlag : 0) | (output.isCoinbase ? kCoinbaseFlag : 0)));
}

// Runs part(0) .. part(parts - 1), part(0) on the calling thread and each
// other one on a thread of its own (on the calling thread too when none can
// be started), and rethrows the first part's exception once all are done.
template <typename Part>
void runParts(size_t parts, const Part& part) {
    std::vector<std::exception_ptr> failures(parts);
    const auto guarded = [&](size_t index) {
        try {
            part(index);
        } catch (...) {
            failures[index] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        size_t started = 1;
        try {
            for (; started < parts; ++started) threads.emplace_back(guarded, started);
        } catch (const std::system_error&) {
            // Fewer threads than parts: the rest run here.
        }
        guarded(0);
        for (size_t index = started; index < parts; ++index) guarded(index);
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// The set cut into runs of consecutive entries at the first byte of the
// txid: ids are hashes, so the runs come out about equal. parts + 1 bounds.
std::vector<UTXOSet::const_iterator> cutByFirstByte(const UTXOSet& set, size_t parts) {
    std::vector<UTXOSet::const_iterator> cuts{set.begin()};
    for (size_t i = 1; i < parts; ++i) {
        const uint8_t firstByte = static_cast<uint8_t>(i * 256 / parts);
        const std::string prefix = orvane::hex::encodeLower(std::span(&firstByte, 1));
        cuts.push_back(set.lower_bound(UTXOPointer{prefix, std::numeric_limits<int32_t>::min()}));
    }
    cuts.push_back(set.end());
    return cuts;
}

// A buffer of HEADER_SIZE bytes left for the header, then every entry of
// `set` in map order, each one's position after the header going to
// `offsets` (may be null). The set is cut into runs that are measured and
// then written on threads of their own, each at its place: the walk over
// the map's scattered nodes and strings is what an export waits for.
// Throws for an entry the format cannot carry.
std::string writeEntries(const UTXOSet& set, std::vector<size_t>* offsets) {
    constexpr size_t kEntriesPerPart = 16384;  // fewer are written on one thread
    const size_t parts =
        std::clamp<size_t>(set.size() / kEntriesPerPart, 1, std::max(std::thread::hardware_concurrency(), 1u));
    const std::vector<UTXOSet::const_iterator> cuts = cutByFirstByte(set, parts);

    struct Run {
        size_t entries = 0;
        size_t bytes = 0;
    };
    std::vector<Run> runs(parts);
    runParts(parts, [&](size_t part) {
        for (auto entry = cuts[part]; entry != cuts[part + 1]; ++entry) {
            ++runs[part].entries;
            runs[part].bytes += ENTRY_FIXED_SIZE + entry->second.owner.size();
        }
    });

    size_t total = HEADER_SIZE;
    for (const Run& run : runs) total += run.bytes;
    std::string bytes = orvane::makeLargeZeroedString(total);
    if (offsets != nullptr) offsets->assign(set.size(), 0);
    runParts(parts, [&](size_t part) {
        size_t firstEntry = 0;
        size_t at = HEADER_SIZE;
        for (size_t before = 0; before < part; ++before) {
            firstEntry += runs[before].entries;
            at += runs[before].bytes;
        }
        FieldWriter out(bytes, at);
        size_t entry = firstEntry;
        UtxoSetWalk::forEachEntry(cuts[part], cuts[part + 1], [&](const UTXOPointer& outpoint, const UTXOInfo& output) {
            if (offsets != nullptr) (*offsets)[entry++] = out.written() - HEADER_SIZE;
            writeEntry(out, outpoint, output);
        });
    });
    return bytes;
}

void writeHeader(std::string& bytes, int32_t height, const Bytes32& anchorHash, const Bytes32& root, size_t count) {
    FieldWriter out(bytes);
    out.text(MAGIC);
    out.be<uint16_t>(VERSION);
    out.be<uint32_t>(static_cast<uint32_t>(height));
    out.bytes(anchorHash);
    out.bytes(root);
    out.be<uint32_t>(static_cast<uint32_t>(count));
}

// The root of a snapshot's entries, hashed on other cores while the
// calling thread reads the entries into the set. It is the set's root only
// when the entries stand in the set's order; otherwise it is stopped.
class RootAhead {
public:
    RootAhead(std::span<const uint8_t> entries, std::vector<size_t> offsets)
        : entries_(entries), offsets_(std::move(offsets)) {
        if (offsets_.size() < kAheadFrom) return;
        try {
            thread_ = std::jthread([this] { root_ = UtxoSnapshotRoot::rootOfEntries(entries_, offsets_, &stop_); });
        } catch (const std::system_error&) {
            // No thread to spare: take() hashes on the calling thread.
        }
    }
    ~RootAhead() { stop(); }  // thread_, the last member, is joined first
    RootAhead(const RootAhead&) = delete;
    RootAhead& operator=(const RootAhead&) = delete;

    void stop() noexcept { stop_.store(true); }

    [[nodiscard]] std::optional<std::string> take() {
        if (!thread_.joinable()) return UtxoSnapshotRoot::rootOfEntries(entries_, offsets_);
        thread_.join();
        return root_;
    }

private:
    // Below this many entries the root costs less than a thread.
    static constexpr size_t kAheadFrom = 4096;

    std::span<const uint8_t> entries_;
    std::vector<size_t> offsets_;
    std::atomic<bool> stop_{false};
    std::optional<std::string> root_;  // written by thread_
    std::jthread thread_;
};

// One entry as read, its fields within the format's rules.
struct EntryFields {
    std::span<const uint8_t> txid;
    uint32_t outputIndex = 0;
    uint64_t amount = 0;
    std::span<const uint8_t> owner;
    uint32_t height = 0;
    uint8_t flags = 0;
};

// Reads the entries after the header, handing each to keep(fields), which
// may refuse it; false at the first entry that breaks a rule. Every length
// is held against the bytes left before it is used. `ordered` tells
// whether each outpoint stood above the one before.
template <typename Keep>
bool readEntries(orvane::ByteReader& in, uint32_t count, uint32_t anchorHeight, const Keep& keep, bool& ordered) {
    uint64_t supply = 0;
    std::span<const uint8_t> previousTxid;
    uint32_t previousIndex = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (in.remaining() < ENTRY_FIXED_SIZE) return false;
        EntryFields entry;
        entry.txid = in.readBytes(32, "snapshot txid");
        entry.outputIndex = in.readBE<uint32_t>("snapshot output index");
        if (entry.outputIndex >= kHeightLimit) return false;
        entry.amount = in.readBE<uint64_t>("snapshot amount");
        constexpr uint64_t kMaxSupply = static_cast<uint64_t>(Block::MAX_SUPPLY);
        if (entry.amount < 1 || entry.amount > kMaxSupply || supply > kMaxSupply - entry.amount) return false;
        supply += entry.amount;
        const uint16_t ownerLength = in.readBE<uint16_t>("snapshot owner length");
        if (ownerLength < 1 || ownerLength > MAX_OWNER_LENGTH) return false;
        if (in.remaining() < ownerLength + 5u) return false;
        entry.owner = in.readBytes(ownerLength, "snapshot owner");
        entry.height = in.readBE<uint32_t>("snapshot entry height");
        entry.flags = in.readU8("snapshot flags");
        if (entry.flags > kChangeFlag || entry.height > anchorHeight) return false;

        // Lowercase hex orders as its bytes do, and indexes are below 2^31.
        if (i > 0 && ordered) {
            const int order = std::memcmp(previousTxid.data(), entry.txid.data(), 32);
            ordered = order < 0 || (order == 0 && previousIndex < entry.outputIndex);
        }
        previousTxid = entry.txid;
        previousIndex = entry.outputIndex;
        if (!keep(entry, ordered)) return false;
    }
    return true;
}

// Puts an entry into `set`; false when its outpoint occurred before.
bool insertEntry(UTXOSet& set, const EntryFields& entry) {
    const size_t before = set.size();
    set.emplace_hint(set.end(), UTXOPointer{orvane::hex::encodeLower(entry.txid), static_cast<int32_t>(entry.outputIndex)},
                     UTXOInfo{static_cast<int64_t>(entry.amount),
                              std::string(reinterpret_cast<const char*>(entry.owner.data()), entry.owner.size()),
                              static_cast<int32_t>(entry.height), entry.flags == kCoinbaseFlag,
                              entry.flags == kChangeFlag});
    return set.size() != before;
}

// The header's fields as read.
struct RawHeader {
    uint32_t height = 0;
    std::span<const uint8_t> anchorHash;
    std::span<const uint8_t> root;
    uint32_t count = 0;
};

// The header of `bytes`, when the size, its fields and the entry count fit
// the format; `in` is then at the first entry.
bool readHeader(std::string_view bytes, orvane::ByteReader& in, RawHeader& header) {
    if (bytes.size() < HEADER_SIZE || bytes.size() > MAX_SNAPSHOT_SIZE) return false;
    // The header fits: its 78 bytes were checked above.
    if (in.readString(MAGIC.size(), "snapshot magic") != MAGIC) return false;
    if (in.readBE<uint16_t>("snapshot version") != VERSION) return false;
    header.height = in.readBE<uint32_t>("snapshot height");
    if (header.height >= kHeightLimit) return false;
    header.anchorHash = in.readBytes(32, "snapshot anchor hash");
    header.root = in.readBytes(32, "snapshot root");
    header.count = in.readBE<uint32_t>("snapshot entry count");
    return header.count <= MAX_ENTRY_COUNT && header.count <= in.remaining() / ENTRY_FIXED_SIZE;
}

std::span<const uint8_t> entriesOf(std::string_view bytes) {
    return std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).subspan(HEADER_SIZE);
}

Header headerOf(const RawHeader& raw) {
    return Header{static_cast<int32_t>(raw.height), orvane::hex::encodeLower(raw.anchorHash),
                  orvane::hex::encodeLower(raw.root), raw.count};
}

}  // namespace

std::string encode(int32_t height, const std::string& anchorHash, const std::string& utxoRoot, const UTXOSet& set) {
    Bytes32 hashBytes;
    Bytes32 rootBytes;
    if (!decodeHash(anchorHash, hashBytes) || !decodeHash(utxoRoot, rootBytes)) {
        throw std::runtime_error("Invalid snapshot anchor hash");
    }
    if (!fitsLimit(set)) {
        // A malformed entry is the first fault to name, as when writing.
        for (const auto& [outpoint, output] : set) (void)exportableTxid(outpoint, output);
        throw std::runtime_error("UTXO snapshot exceeds protocol limit");
    }
    std::string bytes = writeEntries(set, nullptr);
    writeHeader(bytes, height, hashBytes, rootBytes, set.size());
    return bytes;
}

Body encodeBody(const UTXOSet& set) {
    if (!fitsLimit(set)) {
        // Too large to send: only the root is needed, to tell a drifted set
        // from one that is merely too large.
        try {
            return Body{{}, UtxoRoot::calculateUtxoRoot(set), set.size()};
        } catch (const std::runtime_error&) {
            refuseMalformedEntry();
        }
    }
    std::vector<size_t> offsets;
    std::string bytes = writeEntries(set, &offsets);
    const auto entries = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).subspan(HEADER_SIZE);
    std::string root = *UtxoSnapshotRoot::rootOfEntries(entries, offsets);  // never stopped
    return Body{std::move(bytes), std::move(root), set.size()};
}

Body encodeBody(const UTXOSet& set, std::string utxoRoot) {
    if (!fitsLimit(set)) return Body{{}, std::move(utxoRoot), set.size()};
    std::string bytes = writeEntries(set, nullptr);
    return Body{std::move(bytes), std::move(utxoRoot), set.size()};
}

std::string finish(Body body, int32_t height, const std::string& anchorHash) {
    Bytes32 hashBytes;
    Bytes32 rootBytes;
    if (!decodeHash(anchorHash, hashBytes) || !decodeHash(body.utxoRoot, rootBytes)) {
        throw std::runtime_error("Invalid snapshot anchor hash");
    }
    if (body.bytes.empty()) throw std::runtime_error("UTXO snapshot exceeds protocol limit");
    writeHeader(body.bytes, height, hashBytes, rootBytes, body.entryCount);
    return std::move(body.bytes);
}

bool decode(std::string_view bytes, UTXOSet& out, Header& header) {
    orvane::ByteReader in(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    RawHeader raw;
    if (!readHeader(bytes, in, raw)) return false;

    // An entry whose owner length or extent breaks the rules is refused
    // below as well; without one, the entries' root is hashed meanwhile.
    std::optional<std::vector<size_t>> offsets = UtxoSnapshotRoot::entryOffsets(entriesOf(bytes), raw.count);
    if (!offsets) return false;
    RootAhead entriesRoot(entriesOf(bytes), std::move(*offsets));

    UTXOSet set;
    bool ordered = true;
    const auto insert = [&set](const EntryFields& entry, bool) { return insertEntry(set, entry); };
    if (!readEntries(in, raw.count, raw.height, insert, ordered) || !in.atEnd()) return false;

    // Entries in the set's order are its leaves in order; any others are
    // committed through the set.
    Header read = headerOf(raw);
    std::optional<std::string> computedRoot;
    try {
        if (!ordered) entriesRoot.stop();
        computedRoot = ordered ? entriesRoot.take() : UtxoRoot::calculateUtxoRoot(set);
    } catch (const std::runtime_error&) {
        return false;
    }
    if (computedRoot != read.utxoRoot) return false;

    out.swap(set);
    header = std::move(read);
    return true;
}

bool verifyInOrder(std::string_view bytes, Header& header) {
    orvane::ByteReader in(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    RawHeader raw;
    if (!readHeader(bytes, in, raw)) return false;
    bool ordered = true;
    const auto inOrder = [](const EntryFields&, bool orderedSoFar) { return orderedSoFar; };
    if (!readEntries(in, raw.count, raw.height, inOrder, ordered) || !in.atEnd()) return false;

    // Every entry passed, so every offset is found.
    const std::optional<std::vector<size_t>> offsets = UtxoSnapshotRoot::entryOffsets(entriesOf(bytes), raw.count);
    Header read = headerOf(raw);
    if (!offsets || UtxoSnapshotRoot::rootOfEntries(entriesOf(bytes), *offsets) != read.utxoRoot) return false;
    header = std::move(read);
    return true;
}

}  // namespace UtxoSnapshot
