// Blocks served to peers: announcements answered with a request, single
// blocks by hash or height, and batches of up to 256 blocks for download,
// at most three batches built at once in the node (a place is held while a
// batch is built, not while it is written; a built batch or single-block
// answer holds its room in the answer budget until its write ends, and
// nothing else of it stays alive while it waits). No block of 0 or more than
// 16 MiB and no container above 32 MiB leaves this node.
#include <cstdint>
#include <exception>

#include "net/wire/ChainDataWire.h"
#include "net/InFlightSlot.h"
#include "net/LogText.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"

namespace wire = orvane::net;

namespace {

constexpr uint64_t kMaxBlockExports = 3;
constexpr int32_t kServingMilestone = 2000;

bool isServableBlockSize(size_t size) { return size >= 1 && size <= wire::kMaxBlockBytes; }

// The compressed answer for one block: BLOCK_DATA_LZ4's, or the one-block
// container of BLOCK_BY_INDEX_RESPONSE_LZ4 (`inContainer`); nothing after
// the line for a size that may not leave the node or a failed compression.
// Takes the block by value so that it dies here with its raw bytes.
std::optional<std::string> singleBlockAnswer(Block block, bool inContainer, const char* oversized,
                                             const char* compressionFailed) {
    std::string raw = block.toRawData();
    block = Block();
    if (!isServableBlockSize(raw.size())) {
        netLog(oversized);
        return std::nullopt;
    }
    std::optional<std::string> answer;
    if (inContainer) {
        wire::BlockContainerBuilder container;
        (void)container.append(raw);  // one block of a servable size always fits
        std::string().swap(raw);
        answer = wire::wrapContainer(container.finish());
    } else {
        answer = wire::encodeBlockData(raw);
    }
    if (!answer) netLog(compressionFailed);
    return answer;
}

}  // namespace

void OrvaneNode::handleInv(int fd, const std::string& key, const std::string& payload) {
    const std::optional<std::string> hash = wire::parseInventory(payload);
    if (!hash) {
        netLog("[WARN INV] Invalid INV payload size from " + key);
        return;
    }
    try {
        (void)node.getBlockByHash(*hash);
    } catch (const std::exception&) {
        // Unknown here: ask the announcer for it.
        sendBinaryMessage(fd, MessageType::GET_DATA, payload);
    }
}

void OrvaneNode::handleGetData(int fd, const std::string& key, const std::string& payload) {
    const std::optional<std::string> hash = wire::parseInventory(payload);
    if (!hash) {
        netLog("[WARN GET_DATA] Invalid GET_DATA payload size from " + key);
        return;
    }
    try {
        // Only the answer outlives this statement: the block and its raw
        // bytes are gone before a slow reader can make the write last.
        const std::optional<std::string> answer =
            singleBlockAnswer(node.getBlockByHash(*hash), false, "[SECURITY GET_DATA] Refusing oversized local block.",
                              "[GET_DATA] LZ4 compression failed for block");
        if (!answer) return;
        const orvane::net::AnswerBudget::Reservation room = answerBudget.tryReserve(keyToIp(key), answer->size());
        if (!room) {
            netLog("[GET_DATA] Answer capacity reached for " + key + ".");
            return;
        }
        sendBinaryMessage(fd, MessageType::BLOCK_DATA_LZ4, *answer);
        netLog("[GET_DATA] Sent block " + hash->substr(0, 16) + "... (" + std::to_string(answer->size() - 4) +
               " bytes compressed) to " + key);
    } catch (const std::exception& error) {
        netLog(std::string("[GET_DATA] Failed to retrieve block: ") + printableLogText(error.what()));
    }
}

void OrvaneNode::handleGetBlockByIndex(int fd, const std::string& key, const std::string& payload) {
    const std::optional<int32_t> height = wire::parseBlockIndexRequest(payload);
    if (!height) {
        netLog("[ERROR handleClient] GET_BLOCK_BY_INDEX invalid payload from " + key);
        return;
    }
    try {
        const std::optional<std::string> answer =
            singleBlockAnswer(node.getBlockByIndex(*height), true, "[SECURITY] Refusing oversized local block response.",
                              "[LZ4] Single-block compression failed.");
        if (!answer) return;
        const orvane::net::AnswerBudget::Reservation room = answerBudget.tryReserve(keyToIp(key), answer->size());
        if (!room) {
            netLog("[ERROR handleClient] getBlockByIndex(" + std::to_string(*height) + ") answer capacity reached for " +
                   key + ".");
            return;
        }
        sendBinaryMessage(fd, MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4, *answer);
    } catch (const std::exception& error) {
        netLog("[ERROR handleClient] getBlockByIndex(" + std::to_string(*height) +
               ") failed: " + printableLogText(error.what()));
    }
}

void OrvaneNode::handleGetBlocksFromIndex(int fd, const std::string& key, const std::string& payload) {
    const std::string length = std::to_string(payload.size());
    netLog("[DEBUG SYNC] <<<< Received GET_BLOCKS_FROM_INDEX from " + key + " (payload size: " + length + " bytes)");
    if (queryOnly.load()) {
        netLog("[QUERY-ONLY] [FAIL] Rejecting GET_BLOCKS_FROM_INDEX from " + key + " (query-only mode active)");
        return;
    }
    const std::optional<wire::BlockRangeRequest> request = wire::parseBlockRangeRequest(payload);
    if (!request) {
        netLog("[ERROR handleClient] GET_BLOCKS_FROM_INDEX invalid payload size " + length + " from " + key +
               " (expected 4 or 8 bytes)");
        return;
    }
    const int32_t start = request->start;
    const int32_t count = wire::servedBatchCount(request->count, adaptiveBatchSize.load());
    auto slot = InFlightSlot::tryTake(inFlightBlockExports, kMaxBlockExports);
    if (!slot) {
        netLog("[SYNC LOAD] Block export capacity reached for " + key + ".");
        return;
    }

    const int chainSize = node.getChainSize();
    if (start % kServingMilestone == 0) {
        netLog("[SYNC SERVING] Sending batch of " + std::to_string(count) + " blocks starting from " +
               std::to_string(start));
    }
    netLog("[SYNC SERVER] Processing request for " + std::to_string(count) + " blocks from index " +
           std::to_string(start) + " (chainSize=" + std::to_string(chainSize) + ")");

    wire::BlockContainerBuilder container;
    // 64-bit heights: a start near the top of the int32 range must not wrap.
    for (int64_t height = start; container.count() < static_cast<uint32_t>(count) && height < chainSize; ++height) {
        std::string raw;
        try {
            raw = node.getBlockByIndex(static_cast<int>(height)).toRawData();
        } catch (const std::exception& error) {
            netLog("[ERROR SERVING] Failed to serialize block " + std::to_string(height) + ": " +
                   printableLogText(error.what()));
            break;
        }
        if (!container.append(raw)) {
            netLog("[SECURITY SERVING] Stopping batch before an oversized block/container.");
            break;
        }
    }
    const uint32_t served = container.count();
    const int64_t last = static_cast<int64_t>(start) + served - 1;
    netLog("[SYNC SERVING] Prepared " + std::to_string(served) + " blocks (" + std::to_string(start) + " to " +
           std::to_string(last) + ") for " + key);

    const std::optional<std::string> answer = wire::wrapContainer(container.finish());
    // The place bounds the building; a peer that reads its answer slowly
    // must not keep it from the others while the write runs.
    slot.release();
    if (!answer) {
        netLog("[LZ4] Compression failed for blocks window.");
        return;
    }
    // The answer waits for a reader that may be slow: what all waiting
    // answers hold, and what one IP's hold, stays within the budget.
    const orvane::net::AnswerBudget::Reservation room = answerBudget.tryReserve(keyToIp(key), answer->size());
    if (!room) {
        netLog("[SYNC LOAD] Block export capacity reached for " + key + ".");
        return;
    }
    if (sendBinaryMessage(fd, MessageType::BLOCKS_DATA_LZ4, *answer)) {
        netLog("[SYNC SERVING] [OK] Successfully sent BLOCKS_DATA_LZ4 (" + std::to_string(answer->size()) +
               " bytes, " + std::to_string(served) + " blocks) to " + key);
    } else {
        netLog("[SYNC SERVING] [FAIL] Failed to send blocks to " + key + " - socket may be closed or full");
    }
}
