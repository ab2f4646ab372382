// The ChainGuard driver thread: it replays the active chain into the model
// one block at a time from the genesis block, resets the model when the
// chain it trained on is no longer the active one, stores the model's
// checkpoint every 50 heights and at stop, and otherwise sleeps until a block
// arrives or the node stops. The model is never loaded from the store: the
// stored checkpoint is only offered back so the replay can confirm it.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "chain/Node.h"
#include "chain/store/StoreKeys.h"

namespace {

constexpr int kScale = 1024;
constexpr int kStepsPerPass = 16;
constexpr int32_t kCheckpointSpacing = 50;
constexpr size_t kLargestStoredCheckpoint = 4096;
constexpr auto kBusyPause = std::chrono::milliseconds(10);
constexpr auto kIdlePause = std::chrono::milliseconds(500);

// value, capped at `limit`, on the scale 0..1024.
int scaled(uint64_t value, uint64_t limit) { return static_cast<int>(std::min(value, limit) * kScale / limit); }

}  // namespace

std::array<int, 8> Node::toNeuralFeatures(const Block& block, const Block& prev) const {
    std::array<int, 8> features{};
    const uint64_t count = block.transactions.size();
    uint64_t txBytes = 0;
    uint64_t inputs = 0;
    uint64_t outputs = 0;
    for (const Transaction& tx : block.transactions) {
        txBytes += calculateTransactionSize(tx);
        inputs += tx.inputs.size();
        outputs += tx.outputs.size();
    }
    const uint32_t bits = block.getBits();

    features[0] = block.timestamp > prev.timestamp
                      ? scaled(static_cast<uint64_t>(block.timestamp - prev.timestamp), 3600)
                      : 0;
    features[1] = count <= 4096 ? static_cast<int>(count / 4) : kScale;
    features[2] = scaled(block.toRawData().size(), 16777216);
    features[3] = count > 0 ? scaled(txBytes / count, 10485760) : 0;
    features[4] = bits < 0x21000000u ? static_cast<int>(bits >> 24) * 32 : kScale;
    features[5] = static_cast<int>(static_cast<uint64_t>(bits & 0xFFFFFFu) * kScale / 16777215u);
    features[6] = scaled(inputs, 65536);
    features[7] = scaled(outputs, 65536);
    return features;
}

void Node::runChainGuard() {
    ChainGuardNeural& model = *chainGuard;
    {
        std::string stored;
        const StoreStatus status = db->get(LDB_KEY_CHAINGUARD_CHECKPOINT, stored);
        if (status.ok && stored.size() <= kLargestStoredCheckpoint) {
            try {
                (void)model.offerCheckpoint(stored, true);
            } catch (const std::exception& error) {
                model.setError(error.what());
            }
        }
    }
    int32_t lastStoredHeight = 0;

    // One step of a pass; false when the pass ends without counting it.
    const auto step = [&]() -> bool {
        const ChainGuardNeural::Status standing = model.status();
        const int32_t h = static_cast<int32_t>(standing.height);
        Block prev;
        Block next;
        {
            std::unique_lock<std::recursive_mutex> lock(chainMutex);
            const int32_t tip = latestBlock.index;
            if (tip < 0) {
                model.setCaughtUp(false);
                return false;
            }
            const std::string activeHash = h > tip ? std::string() : (h == tip ? latestBlock.hash : getBlockByIndex(h).hash);
            if (h > tip || activeHash != standing.tipHash) {
                // The chain the model trained on is gone; replay from the genesis block.
                model.reset();
                lock.unlock();
                lastStoredHeight = 0;
                return true;
            }
            model.setCaughtUp(h == tip);
            if (h == tip) return false;
            prev = getBlockByIndex(h);
            next = getBlockByIndex(h + 1);
        }
        // Encoding the block and its transactions is the costly part: no lock held.
        const std::array<int, 8> features = toNeuralFeatures(next, prev);
        {
            const std::lock_guard<std::recursive_mutex> lock(chainMutex);
            if (next.index > latestBlock.index ||
                (next.index == latestBlock.index ? latestBlock.hash : getBlockByIndex(next.index).hash) != next.hash) {
                return true;  // the chain moved meanwhile; the next step sees it
            }
            if (!model.advance(features, static_cast<uint32_t>(next.index), prev.hash, next.hash)) {
                throw std::runtime_error("AI canonical replay sequence mismatch");
            }
        }
        if (next.index >= lastStoredHeight + kCheckpointSpacing) {
            const std::string record = model.checkpoint();
            if (!record.empty()) {
                const StoreStatus written = db->put(LDB_KEY_CHAINGUARD_CHECKPOINT, record, true);
                if (!written.ok) throw std::runtime_error("AI checkpoint: " + written.text);
            }
            lastStoredHeight = next.index;
        }
        return true;
    };

    while (!chainGuardStop.load()) {
        bool worked = false;
        try {
            for (int budget = kStepsPerPass; budget > 0 && !chainGuardStop.load();) {
                if (!step()) break;
                worked = true;
                --budget;
            }
        } catch (const std::exception& error) {
            model.setError(error.what());
            worked = false;
        }
        std::unique_lock<std::mutex> lock(chainGuardMutex);
        if (!chainGuardStop.load()) chainGuardCv.wait_for(lock, worked ? kBusyPause : kIdlePause);
    }

    try {
        const std::string record = model.checkpoint();
        if (!record.empty()) {
            const StoreStatus written = db->put(LDB_KEY_CHAINGUARD_CHECKPOINT, record, true);
            if (!written.ok) throw std::runtime_error(written.text);
        }
    } catch (const std::exception& error) {
        std::cerr << "[ChainGuard] Checkpoint not saved: " << error.what() << '\n';
    }
}
