#include "net/sync/BatchLookAhead.h"

#include <exception>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "chain/Node.h"
#include "chain/SignatureCheckPool.h"
#include "net/wire/ChainDataWire.h"

namespace orvane::net {

BatchLookAhead::BatchLookAhead(const Node& chain, SignatureCheckPool& pool, std::string ip)
    : chain_(chain), pool_(pool), ip_(std::move(ip)) {}

void BatchLookAhead::fill(const ByteReader& rest, uint32_t entries) noexcept {
    if (stopped_) return;
    // The import has passed the entry the look-ahead stopped at: go on from the import.
    if (!next_ || next_->position() < rest.position()) {
        next_ = rest;
        nextEntries_ = entries;
    }
    int32_t chainSize = -1;  // read once a call, when first needed
    while (nextEntries_ > 0 && held_.size() < kBlocksAhead && heldChecks_ < kChecksAhead &&
           heldBytes_ < kObjectBytesAhead) {
        ByteReader reader = *next_;
        // A malformed length is the import's to report.
        if (reader.remaining() < 4) return;
        const uint32_t length = reader.readBE<uint32_t>("entry length");
        if (length == 0 || length > kMaxBlockBytes || length > reader.remaining()) {
            stopped_ = true;
            return;
        }
        const std::span<const uint8_t> entry = reader.readBytes(length, "entry");
        const std::string_view bytes(reinterpret_cast<const char*>(entry.data()), entry.size());
        try {
            EncodedBlockHeader header = Block::headerFromRawData(bytes);
            if (chainSize < 0) chainSize = chain_.getChainSize();
            // Whether the chain holds it is the import's question, asked when it gets there.
            if (header.block.index < chainSize) return;
            auto ahead = std::make_unique<EntryDecodedAhead>(entry.data(), ip_);
            ahead->decoded = decodePeerBlock(bytes, std::move(header), ahead->objects);
            if (ahead->decoded.verdict != DecodedPeerBlock::Verdict::Decoded) {
                stopped_ = true;
                return;
            }
            ahead->checks = std::make_unique<TransactionChecks>(pool_, ahead->decoded.block->transactions);
            heldChecks_ += ahead->checks->size();
            heldBytes_ += ahead->objects.bytes();
            held_.push_back(std::move(ahead));
        } catch (const std::exception&) {
            // A malformed block, or no memory for it: the import decodes it
            // again and reports what it meets.
            stopped_ = true;
            return;
        }
        next_ = reader;
        --nextEntries_;
    }
}

std::unique_ptr<EntryDecodedAhead> BatchLookAhead::take(const uint8_t* at) {
    const std::less<const uint8_t*> before;
    while (!held_.empty() && (held_.front()->at == at || before(held_.front()->at, at))) {
        std::unique_ptr<EntryDecodedAhead> front = std::move(held_.front());
        held_.pop_front();
        heldChecks_ -= front->checks->size();
        heldBytes_ -= front->objects.bytes();
        if (front->at == at) return front;
    }
    return nullptr;
}

}  // namespace orvane::net
