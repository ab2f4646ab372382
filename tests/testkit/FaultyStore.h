// A chain store for tests that fails on request and can lose what was not
// synced. It wraps a real store; the test keeps a FaultControl to steer it
// after the store itself has been handed to a Node. Unsynced puts, deletes
// and batches are held in memory until a synced call (or a clean close)
// makes them durable, the way a write-ahead log that was never fsynced is
// lost with the machine; crash() drops them and kills the store. The control
// and the store are safe to use from several threads (one mutex inside).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chain/ChainStore.h"
#include "chain/Node.h"

namespace orvane::testkit {

// The four kinds of store call.
enum class StoreCall { Get, Put, Remove, Write };

class FaultControl {
public:
    // The text an injected failure carries unless the test names another.
    static constexpr const char* kInjectedFault = "IO error: injected fault";

    // Makes the n-th call of `call` from now (1 = the next one) fail with
    // `text`; nothing of it reaches the store. Several may be pending.
    void failNth(StoreCall call, uint64_t n, std::string text = kInjectedFault);
    // Makes every call of `call` that names `key` fail with `text` (a batch
    // fails when any of its operations names it) until clearFaults().
    void failKey(StoreCall call, std::string key, std::string text = kInjectedFault);
    void clearFaults();

    // Drops every write not yet synced; the store refuses every later call
    // ("IO error: simulated crash"), as a dead process would make none.
    void crash();

    // How many calls of `call` the store has received, failed ones included.
    [[nodiscard]] uint64_t calls(StoreCall call) const;
    // How many operations wait in memory for a sync.
    [[nodiscard]] size_t unsyncedOperations() const;

private:
    friend class FaultyStore;

    struct PendingFault {
        StoreCall call;
        uint64_t atCall;  // the absolute call number that fails
        std::string text;
    };
    struct KeyFault {
        StoreCall call;
        std::string key;
        std::string text;
    };

    // The failure text for this call, if one applies; counts the call.
    std::optional<std::string> nextCall(StoreCall call, const StoreBatch& touched);

    mutable std::mutex mutex_;
    uint64_t counts_[4] = {0, 0, 0, 0};     // mutex_
    std::vector<PendingFault> pending_;     // mutex_
    std::vector<KeyFault> keyFaults_;       // mutex_
    bool crashed_ = false;                  // mutex_
    // The newest unsynced value of each key, or nullopt for a delete.
    std::map<std::string, std::optional<std::string>> unsynced_;  // mutex_
    size_t unsyncedCount_ = 0;                                     // mutex_
};

class FaultyStore final : public ChainStore {
public:
    FaultyStore(std::unique_ptr<ChainStore> inner, std::shared_ptr<FaultControl> control);
    // A clean close: what is still unsynced reaches the inner store, unless crashed.
    ~FaultyStore() override;

    [[nodiscard]] StoreStatus get(std::string_view key, std::string& value) const override;
    [[nodiscard]] StoreStatus put(std::string_view key, std::string_view value, bool sync = false) override;
    [[nodiscard]] StoreStatus remove(std::string_view key, bool sync = false) override;
    [[nodiscard]] StoreStatus write(const StoreBatch& batch, bool sync = false) override;

private:
    // Holds the batch in memory, or makes it and everything before it durable.
    [[nodiscard]] StoreStatus apply(StoreCall call, const StoreBatch& batch, bool sync);

    std::unique_ptr<ChainStore> inner_;
    std::shared_ptr<FaultControl> control_;
};

// An opener for Node that wraps the LevelDB store in `path` in a FaultyStore
// steered by `control`.
[[nodiscard]] Node::StoreOpener faultyLevelDbOpener(std::shared_ptr<FaultControl> control);

}  // namespace orvane::testkit
