// GET_ADDRESS_HISTORY: a light client's view of one address, either the
// incoming payments of the stored blocks (legacy form) or every transaction
// touching the address, pending ones first and then the blocks from the tip
// down, classified and paged 1000 records at a time (extended form). Paging
// is stateless: each page classifies again from the start.
#include <optional>
#include <set>
#include <unordered_set>

#include "common/CryptoUtils.h"
#include "net/AddressHistoryWire.h"
#include "net/InFlightSlot.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "wallet/Wallet.h"

namespace wire = orvane::net;

namespace {

constexpr uint64_t kMaxHistoryQueries = 2;
constexpr size_t kMaxLegacyRecords = 10000;

std::optional<std::array<uint8_t, 32>> decodeId(const std::string& text) {
    std::vector<uint8_t> bytes;
    try {
        bytes = fromHex(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (bytes.size() != 32) return std::nullopt;
    std::array<uint8_t, 32> id;
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

// The amount of output `index` of the stored transaction `txid`; 0 when it
// cannot be found (a pending or unknown parent, a missing output).
int64_t storedOutputAmount(const Node& node, const std::string& txid, int32_t index) {
    try {
        const Block block = node.getBlockByTxId(txid);
        for (const Transaction& tx : block.transactions) {
            if (tx.id != txid) continue;
            if (index < 0 || static_cast<size_t>(index) >= tx.outputs.size()) return 0;
            return tx.outputs[static_cast<size_t>(index)].amount;
        }
    } catch (const std::exception&) {
    }
    return 0;
}

// The extended scan of one request: classifies transactions in scan order,
// counts the matches and keeps the page's records plus one that tells more follow.
class AddressHistoryScan {
public:
    AddressHistoryScan(const Node& node, std::string address, uint32_t offset)
        : node_(node), address_(std::move(address)), offset_(offset) {}

    [[nodiscard]] bool full() const { return records_.size() > wire::kHistoryPageRecords; }
    [[nodiscard]] std::vector<wire::HistoryRecord>& records() { return records_; }

    void classifyHistoryTransaction(const Transaction& tx, int32_t height) {
        const bool pending = height < 0;
        // Ids in blocks are unique, so only pending ids need remembering: a
        // block that holds a transaction already counted as pending must not
        // count it again. The set stays as small as the mempool.
        if (!pending && pendingSeen_.contains(tx.id)) return;
        const std::optional<std::array<uint8_t, 32>> id = decodeId(tx.id);
        if (!id) return;

        int64_t total = 0, received = 0, sentToOthers = 0;
        std::set<std::string> recipients;
        for (const TransactionOutput& output : tx.outputs) {
            if (output.amount <= 0) continue;
            int64_t& part = output.receiverAddress == address_ ? received : sentToOthers;
            if (__builtin_add_overflow(total, output.amount, &total) ||
                __builtin_add_overflow(part, output.amount, &part)) {
                return;
            }
            if (output.receiverAddress != address_) recipients.insert(output.receiverAddress);
        }

        wire::HistoryRecord record;
        record.txid = *id;
        record.height = height;
        record.timestamp = tx.timestamp;
        record.memo = tx.message;
        if (tx.inputs.empty()) {
            if (received <= 0) return;
            record.direction = wire::HistoryDirection::COINBASE;
            record.amount = received;
            record.counterparty = "Coinbase";
        } else {
            std::set<std::string> senders;
            bool addressSent = false;
            for (const TransactionInput& input : tx.inputs) {
                if (input.witnessIndex >= tx.witnesses.size()) continue;
                std::string sender;
                try {
                    sender = Wallet::deriveAddress(tx.witnesses[input.witnessIndex].hybridPublicKey);
                } catch (const std::exception&) {
                }
                if (sender.empty()) continue;
                if (sender == address_) addressSent = true;
                senders.insert(std::move(sender));
            }
            if (addressSent) {
                record.direction = wire::HistoryDirection::SENT;
                record.amount = sentToOthers;
                record.counterparty = recipients.empty()      ? address_
                                      : recipients.size() == 1 ? *recipients.begin()
                                                               : "Multiple recipients";
                record.fee = feeOf(tx, total);
            } else if (received > 0) {
                record.direction = wire::HistoryDirection::RECEIVED;
                record.amount = received;
                record.counterparty = senders.empty()      ? "External"
                                      : senders.size() == 1 ? *senders.begin()
                                                            : "Multiple senders";
            } else {
                return;
            }
        }

        if (pending) pendingSeen_.insert(tx.id);
        const uint64_t ordinal = matches_++;
        if (ordinal >= offset_ && records_.size() <= wire::kHistoryPageRecords) records_.push_back(std::move(record));
    }

private:
    // Inputs minus outputs when every input can be valued from the stored blocks; else 0.
    [[nodiscard]] int64_t feeOf(const Transaction& tx, int64_t total) const {
        int64_t inputs = 0;
        for (const TransactionInput& input : tx.inputs) {
            const int64_t amount = storedOutputAmount(node_, input.previousTxId, input.outputIndex);
            if (amount <= 0 || __builtin_add_overflow(inputs, amount, &inputs)) return 0;
        }
        return inputs >= total ? inputs - total : 0;
    }

    const Node& node_;
    const std::string address_;
    const uint64_t offset_;
    std::unordered_set<std::string> pendingSeen_;
    uint64_t matches_ = 0;
    std::vector<wire::HistoryRecord> records_;
};

std::string legacyHistory(const Node& node, const std::string& address, int32_t tip) {
    std::vector<wire::LegacyHistoryRecord> records;
    for (int32_t height = tip; height >= 1 && records.size() < kMaxLegacyRecords; --height) {
        Block block;
        try {
            block = node.getBlockByIndex(height);
        } catch (const std::exception&) {
            break;
        }
        for (const Transaction& tx : block.transactions) {
            int64_t sum = 0;
            for (const TransactionOutput& output : tx.outputs) {
                int64_t next = 0;
                if (output.receiverAddress != address || output.amount <= 0 ||
                    __builtin_add_overflow(sum, output.amount, &next)) {
                    continue;
                }
                sum = next;
            }
            const std::optional<std::array<uint8_t, 32>> id = decodeId(tx.id);
            if (sum <= 0 || !id) continue;
            records.push_back({*id, sum, height, tx.timestamp, tx.inputs.empty(), tx.message});
            if (records.size() >= kMaxLegacyRecords) break;
        }
    }
    return wire::encodeLegacyHistory(static_cast<uint32_t>(std::max(0, tip)), records);
}

std::string extendedHistory(const Node& node, const std::string& address, uint32_t offset, int32_t tip) {
    AddressHistoryScan scan(node, address, offset);
    for (const Transaction& tx : node.getPendingTransactions()) {
        if (scan.full()) break;
        scan.classifyHistoryTransaction(tx, -1);
    }
    for (int32_t height = tip; height >= 1 && !scan.full(); --height) {
        Block block;
        try {
            block = node.getBlockByIndex(height);
        } catch (const std::exception&) {
            break;
        }
        for (const Transaction& tx : block.transactions) {
            if (scan.full()) break;
            scan.classifyHistoryTransaction(tx, height);
        }
    }
    std::vector<wire::HistoryRecord>& records = scan.records();
    const bool more = records.size() > wire::kHistoryPageRecords;
    if (more) records.resize(wire::kHistoryPageRecords);
    std::array<uint8_t, 32> tipHash{};
    if (tip >= 0) {
        try {
            if (const auto hash = decodeId(node.getBlockByIndex(tip).hash)) tipHash = *hash;
        } catch (const std::exception&) {
        }
    }
    return wire::encodeExtendedHistory(static_cast<uint32_t>(std::max(0, tip)),
                                       more ? offset + wire::kHistoryPageRecords : wire::kHistoryNoNextOffset, tipHash,
                                       records);
}

}  // namespace

void OrvaneNode::handleGetAddressHistory(int fd, const std::string& key, const std::string& payload) {
    const auto busy = [&] {
        sendBinaryMessage(fd, MessageType::REQUEST_ERROR, "Address-history service busy; retry shortly");
    };
    InFlightSlot slot = InFlightSlot::tryTake(inFlightHistoryQueries, kMaxHistoryQueries);
    if (!slot) {
        busy();
        return;
    }
    const std::optional<wire::AddressHistoryRequest> request = wire::parseAddressHistoryRequest(payload);
    if (!request) {
        sendBinaryMessage(fd, MessageType::REQUEST_ERROR, "Invalid address-history request");
        return;
    }
    if (request->offset > wire::kHistoryMaxOffset) {
        sendBinaryMessage(fd, MessageType::REQUEST_ERROR, "Address-history offset is too large");
        return;
    }
    const int32_t tip = node.getChainSize() - 1;
    const std::string page = request->extended ? extendedHistory(node, request->address, request->offset, tip)
                                               : legacyHistory(node, request->address, tip);
    // The place bounds the query; a peer that reads its page slowly must not
    // keep it from the others while the write runs, and the pages waiting
    // for their writes stay within the answer budget.
    slot.release();
    const orvane::net::AnswerBudget::Reservation room = answerBudget.tryReserve(keyToIp(key), page.size());
    if (!room) {
        busy();
        return;
    }
    sendBinaryMessage(fd, MessageType::ADDRESS_HISTORY, page);
}
