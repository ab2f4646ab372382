/*
 * Checks a downloaded header chain in two stages. acceptHeaders decodes a payload and runs the
 * cheap consensus rules on each entry, moving the expected height, previous hash and bits on as it
 * goes and queueing the costly hash. recheckQueued then recomputes the queued hashes on several
 * threads. The hash an entry claims is taken at its word in the first stage, so work() and
 * endsAt() prove something only once recheckQueued has passed for every accepted payload.
 */
#include "net/light_wallet/LightHeaderChain.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "chain/ChainClock.h"
#include "common/ByteIO.h"
#include "crypto/hex.h"
#include "pow/poworv.h"
#include "pow/sha3_digest.h"

namespace orvane::net {

namespace {

constexpr std::string_view kHeadersTag = "OHDR";
constexpr uint16_t kHeadersVersion = 1;
constexpr size_t kHeadersHeadBytes = 8;

// 32 bytes of a header written least significant first, as hash text.
std::string reversedHashText(std::span<const uint8_t> bytes) {
    // The first byte on the wire becomes the last two hex digits: 01 followed by 31 zero bytes
    // gives 62 zeros and then "01".
    std::vector<uint8_t> reversed(bytes.rbegin(), bytes.rend());
    return orvane::hex::encodeLower(reversed);
}

struct HeadersHead {
    uint16_t version = 0;
    uint16_t count = 0;
};

// The tag, version and count of a HEADERS payload; nullopt when shorter
// than 8 bytes or without the tag.
std::optional<HeadersHead> readHeadersHead(std::string_view payload) {
    if (payload.size() < kHeadersHeadBytes || payload.substr(0, 4) != kHeadersTag) return std::nullopt;
    // Starts after the tag. These two numbers are big-endian, unlike the header fields below:
    // count bytes 02 00 mean 512.
    ByteReader reader(std::span(reinterpret_cast<const uint8_t*>(payload.data()) + 4, 4));
    HeadersHead head;
    head.version = reader.readBE<uint16_t>("headers version");
    head.count = reader.readBE<uint16_t>("headers count");
    return head;
}

}  // namespace

PowHeaderFields readPowHeader(const std::vector<uint8_t>& header) {
    if (header.size() != kLightPowHeaderBytes) throw std::runtime_error("Proof-of-work header must be 164 bytes");
    // The reads must follow the wire order, and the skipped fields are still read to move the
    // reader on. The sizes add up to the 164 bytes: 8 + 4 + 4 + 4 * 32 + 8 + 3 * 4.
    ByteReader reader(header);
    PowHeaderFields fields;
    const auto domain = reader.readBytes(8, "header domain");
    fields.domain.assign(domain.begin(), domain.end());
    fields.version = reader.readLE<int32_t>("header version");
    fields.height = reader.readLE<int32_t>("header height");
    fields.previousHash = reversedHashText(reader.readBytes(32, "header previous hash"));
    (void)reader.readBytes(32, "header Merkle root");
    fields.stateRoot = reversedHashText(reader.readBytes(32, "header state root"));
    (void)reader.readBytes(32, "header data digest");
    fields.timestamp = reader.readLE<int64_t>("header timestamp");
    fields.bits = reader.readLE<uint32_t>("header bits");
    fields.vramMB = reader.readLE<uint32_t>("header vramMB");
    fields.ramWalkSteps = reader.readLE<uint32_t>("header ramWalkSteps");
    return fields;
}

unsigned lightPowThreadCount(unsigned reportedCores, size_t queueSize) noexcept {
    // hardware_concurrency may report 0 when the count is unknown, which gives one thread here. 16
    // cores give 15, then 8 after the clamp; with 3 headers queued, 3.
    const unsigned spare = reportedCores > 1 ? reportedCores - 1 : 1;
    const unsigned threads = std::clamp(spare, 1U, kLightPowMaxThreads);
    return static_cast<unsigned>(std::min<size_t>(threads, queueSize));
}

bool verifyPowParallel(const std::vector<LightPowCheck>& checks) {
    if (checks.empty()) return false;
    return verifyPowParallelOn(checks, lightPowThreadCount(std::thread::hardware_concurrency(), checks.size()));
}

bool verifyPowParallelOn(const std::vector<LightPowCheck>& checks, unsigned threads) {
    if (checks.empty()) return false;
    // The clamp needs an upper bound of at least 1, which the empty check above ensures.
    threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, checks.size()));
    std::atomic<size_t> nextIndex{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        while (!failed.load(std::memory_order_relaxed)) {
            // fetch_add hands each index to one worker only. Relaxed order is enough because the
            // queue is not written while the workers run.
            const size_t i = nextIndex.fetch_add(1, std::memory_order_relaxed);
            if (i >= checks.size()) return;
            const LightPowCheck& check = checks[i];
            // An exception that left a thread function would end the process, so it is turned into
            // a failure here.
            try {
                const std::string hash =
                    PoWOrV::hashToHex(PoWOrV::verifyHashLowMemory(check.header, check.bits, check.nonce));
                if (hash != check.hashHex) failed.store(true);
            } catch (const std::exception&) {
                failed.store(true);  // a header the verifier cannot take fails like a wrong hash
            }
        }
    };
    {
        // The block's end joins the workers, so the result below is final and the locals they hold
        // by reference are still alive.
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
    }  // joined here
    return !failed.load();
}

LightHeaderChain::LightHeaderChain(LightChainStart start, int32_t anchorHeight, std::string anchorStateRoot,
                                   LocalHeaderSource local)
    : next_(start.next),
      expectedPreviousHash_(std::move(start.previousHash)),
      expectedBits_(start.expectedBits),
      work_(std::move(start.work)),
      anchorHeight_(anchorHeight),
      anchorStateRoot_(std::move(anchorStateRoot)),
      local_(std::move(local)) {}

bool LightHeaderChain::acceptHeaders(std::string_view payload, uint32_t asked) {
    const std::optional<HeadersHead> head = readHeadersHead(payload);
    // Fewer headers than asked are accepted; the caller goes on from next().
    if (!head || head->version != kHeadersVersion || head->count < 1 || head->count > asked) return false;
    std::vector<HeaderEntry> entries;
    try {
        // Refuses an entry that runs past the payload and a byte after the last one.
        entries = decodeHeaders(payload);
    } catch (const std::runtime_error&) {
        return false;
    }
    for (const HeaderEntry& entry : entries) {
        if (!acceptEntry(entry)) return false;
    }
    return true;
}

bool LightHeaderChain::acceptEntry(const HeaderEntry& entry) {
    // Tested first because readPowHeader throws on any other size.
    if (entry.powHeader.size() != kLightPowHeaderBytes) return false;
    const PowHeaderFields fields = readPowHeader(entry.powHeader);
    if (fields.domain != std::string_view(Block::HARDCORE_POW_HEADER_DOMAIN, 8) || fields.version != 1 ||
        fields.height != next_) {
        return false;
    }
    if (fields.previousHash != expectedPreviousHash_) return false;
    if (fields.timestamp > chainUnixTime() + kLightMaxFutureSeconds) return false;
    // Both memory settings follow from the bits, so a header cannot choose cheaper ones.
    if (fields.vramMB != OrvanePoWOrV::ramBufferMiB(fields.bits, Block::HARDCORE_POWORV_SCALING) ||
        fields.ramWalkSteps != OrvanePoWOrV::ramWalkSteps(fields.bits, Block::HARDCORE_POWORV_SCALING)) {
        return false;
    }
    // Height 0 has no earlier block to give a median or bits, so it is compared with the built-in
    // block instead.
    if (next_ == 0) {
        if (!matchesGenesis(entry)) return false;
    } else {
        const int64_t median = medianTimePastAt(next_ - 1);
        // A median of 0 means a timestamp could not be read. The new timestamp must be later than
        // the median, not equal to it.
        if (median == 0 || median >= fields.timestamp) return false;
        const bool retargets = next_ % Difficulty::kRetargetInterval == 0;
        // expectedBits_ still holds the previous header's bits here; between retargets they must
        // repeat exactly.
        if (fields.bits != (retargets ? retargetBitsAt(next_) : expectedBits_)) return false;
    }
    const std::string hashHex = orvane::hex::encodeLower(entry.hash);
    if (!Block::isHashBelowTarget(hashHex, Block::bitsToTarget(fields.bits))) return false;
    work_ += Difficulty::workOfBits(fields.bits);

    queue_.push_back(LightPowCheck{entry.powHeader, fields.bits, entry.nonce, hashHex});
    timestamps_[next_] = fields.timestamp;
    // Runs after the insert, so the newest height counts towards the window: at height 5000,
    // heights below 2974 go and 2027 remain.
    timestamps_.erase(timestamps_.begin(), timestamps_.lower_bound(next_ - (kLightTimestampWindow - 1)));
    expectedPreviousHash_ = hashHex;
    lastHeader_ = entry.powHeader;
    lastHashHex_ = hashHex;
    lastNonce_ = entry.nonce;
    // The claimed state root belongs to the anchor's height alone, so it is compared only there.
    if (next_ == anchorHeight_ && fields.stateRoot != anchorStateRoot_) return false;
    ++next_;
    expectedBits_ = fields.bits;
    return true;
}

bool LightHeaderChain::matchesGenesis(const HeaderEntry& entry) const {
    const Block genesis = local_.genesis();
    // The entry's hash needs no comparison here: an equal header and nonce give an equal hash,
    // which recheckQueued recomputes.
    return genesis.hash == Block::HARDCORE_HASH && entry.nonce == genesis.nonce &&
           entry.powHeader == genesis.buildPowHeader();
}

uint32_t LightHeaderChain::retargetBitsAt(int32_t height) const {
    const int64_t last = medianTimePastAt(height - 1);
    // The first retarget has no earlier interval to take a median from and uses a fixed start.
    // With an interval of 2016, height 4032 uses the medians at 4031 and 2016.
    const int64_t first = height > Difficulty::kRetargetInterval ? medianTimePastAt(height - Difficulty::kRetargetInterval)
                                                                 : Difficulty::kFirstIntervalStart;
    // Medians can be equal or run backwards, so the span is held to at least 1.
    return Difficulty::retarget(expectedBits_, std::max<int64_t>(last - first, 1)).bits;
}

bool LightHeaderChain::recheckQueued() {
    const bool passed = verifyPowParallel(queue_);
    // Cleared on failure too, so each call covers just the headers accepted since the last one.
    queue_.clear();
    return passed;
}

bool LightHeaderChain::endsAt(const Block& anchor) const {
    // The empty test keeps an anchor without a hash from matching before any header was accepted.
    // The header is built last, after the cheap comparisons.
    return !lastHashHex_.empty() && anchor.hash == lastHashHex_ && anchor.nonce == lastNonce_ &&
           anchor.buildPowHeader() == lastHeader_;
}

int64_t LightHeaderChain::medianTimePastAt(int32_t h) const {
    if (h < 0) return 0;
    std::vector<int64_t> times;
    times.reserve(11);
    // Near the start there are fewer than 11 times: h = 3 takes heights 0 to 3 and returns the
    // third smallest, h = 20 takes 10 to 20 and returns the sixth.
    for (int32_t height = std::max(0, h - 10); height <= h; ++height) {
        if (const auto it = timestamps_.find(height); it != timestamps_.end()) {
            times.push_back(it->second);
            continue;
        }
        const std::optional<int64_t> stored = local_.timestampAt(height);
        // One unreadable height voids the whole median, since leaving it out would shift the
        // middle.
        if (!stored) return 0;
        times.push_back(*stored);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace orvane::net
