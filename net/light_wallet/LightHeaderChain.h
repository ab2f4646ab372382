// The light client's check of a header chain downloaded from one peer, apart
// from the sockets: the fields of a proof-of-work header, the median time
// past over the checked headers and the local chain, the consensus checks of
// each HEADERS entry in their order, the cumulative work, and the parallel
// re-check of the proof-of-work hashes. Difficulty and work come from the
// chain state's own arithmetic (chain/validation/Difficulty.h). A LightHeaderChain
// lives for one verification on the caller's thread and takes no lock; the
// re-check's workers share only the read-only queue and two atomics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/validation/Difficulty.h"
#include "consensus/Block.h"
#include "net/wire/LightClientWire.h"

namespace orvane::net {

inline constexpr uint32_t kLightHeadersPerRequest = 512;
inline constexpr int kLightHeaderRequestTimeoutSeconds = 15;
inline constexpr int64_t kLightMaxFutureSeconds = 7200;
inline constexpr size_t kLightPowHeaderBytes = 164;
inline constexpr unsigned kLightPowMaxThreads = 8;
// The median of the 11 blocks up to h - 1 and the retarget's median at
// h - 2016 reach back 2026 heights below h: with h itself, 2027 timestamps.
inline constexpr int32_t kLightTimestampWindow = 2027;

// One header queued for the proof-of-work re-check.
struct LightPowCheck {
    std::vector<uint8_t> header;  // the 164 bytes as received
    uint32_t bits = 0;
    uint64_t nonce = 0;
    std::string hashHex;  // the entry's hash, 64 lowercase hex
};

// The fields of a 164-byte proof-of-work header that the check reads.
struct PowHeaderFields {
    std::string domain;  // 8 bytes: "ORVPOW1" and a NUL
    int32_t version = 0;
    int32_t height = 0;
    std::string previousHash;  // bytes reversed, lowercase hex
    std::string stateRoot;     // bytes reversed, lowercase hex
    int64_t timestamp = 0;
    uint32_t bits = 0;
    uint32_t vramMB = 0;
    uint32_t ramWalkSteps = 0;
};

// The fields of `header`. Throws std::runtime_error unless it holds exactly 164 bytes.
[[nodiscard]] PowHeaderFields readPowHeader(const std::vector<uint8_t>& header);

// Re-check threads for a queue: the reported cores less one, held to 1..8
// and to the queue size (0 for an empty queue).
[[nodiscard]] unsigned lightPowThreadCount(unsigned reportedCores, size_t queueSize) noexcept;

// True when every entry's low-memory proof-of-work hash equals its hashHex,
// recomputed on lightPowThreadCount(hardware concurrency, size) threads;
// false for an empty queue, the first mismatch or a verifier that throws.
[[nodiscard]] bool verifyPowParallel(const std::vector<LightPowCheck>& checks);
// The same on `threads` threads (at least 1, at most the queue size).
[[nodiscard]] bool verifyPowParallelOn(const std::vector<LightPowCheck>& checks, unsigned threads);

// What the check reads from the local chain.
struct LocalHeaderSource {
    // The timestamp of the local block at a height; nullopt when it cannot be read.
    std::function<std::optional<int64_t>(int32_t)> timestampAt;
    // The built-in genesis block.
    std::function<Block()> genesis;
};

// Where the downloaded chain starts: the height after the local tip, the
// hash and bits the first header must follow, and the local chain's work.
struct LightChainStart {
    int32_t next = 0;
    std::string previousHash;
    uint32_t expectedBits = Block::HARDCORE_BITS;
    Difficulty::Integer work = 0;
};

class LightHeaderChain {
public:
    // Checks headers from start.next up to `anchorHeight`, whose header
    // must carry `anchorStateRoot`.
    LightHeaderChain(LightChainStart start, int32_t anchorHeight, std::string anchorStateRoot,
                     LocalHeaderSource local);

    // Checks one HEADERS payload that answers a request of `asked` headers
    // from next(): the head, then every entry in order, then that nothing
    // follows the last one. Queues each entry's proof-of-work re-check.
    // False at the first failure; the state is then of no further use.
    // Throws only what a failed allocation or the local source throws.
    [[nodiscard]] bool acceptHeaders(std::string_view payload, uint32_t asked);

    // The queued re-checks on several threads; empties the queue. False
    // for an empty queue or any mismatch.
    [[nodiscard]] bool recheckQueued();

    // Whether `anchor` is the last header checked: its hash, nonce and
    // proof-of-work header. Throws what Block::buildPowHeader throws.
    [[nodiscard]] bool endsAt(const Block& anchor) const;

    // The median (element n / 2 after sorting) of the timestamps of heights
    // max(0, h - 10) .. h, each from the checked headers or else the local
    // chain; 0 for a negative h or a timestamp that cannot be read.
    [[nodiscard]] int64_t medianTimePastAt(int32_t h) const;

    [[nodiscard]] int32_t next() const noexcept { return next_; }
    [[nodiscard]] const Difficulty::Integer& work() const noexcept { return work_; }
    [[nodiscard]] const std::map<int32_t, int64_t>& timestamps() const noexcept { return timestamps_; }

private:
    [[nodiscard]] bool acceptEntry(const HeaderEntry& entry);
    [[nodiscard]] bool matchesGenesis(const HeaderEntry& entry) const;
    [[nodiscard]] uint32_t retargetBitsAt(int32_t height) const;

    int32_t next_;
    std::string expectedPreviousHash_;
    uint32_t expectedBits_;
    Difficulty::Integer work_;
    int32_t anchorHeight_;
    std::string anchorStateRoot_;
    LocalHeaderSource local_;
    std::map<int32_t, int64_t> timestamps_;  // at most kLightTimestampWindow, the newest heights
    std::vector<LightPowCheck> queue_;
    std::vector<uint8_t> lastHeader_;
    std::string lastHashHex_;
    uint64_t lastNonce_ = 0;
};

}  // namespace orvane::net
