// A chain store for tests that fails on request and can lose what was not
// synced. It wraps a real store; the test keeps a FaultControl to steer it
// after the store itself has been handed to a Node. Unsynced puts, deletes
// and batches are held in memory, in the order they were made, until a
// synced call (or a clean close) makes them durable, the way a write-ahead
// log that was never fsynced is lost with the machine: crash() drops them
// all, crashKeepingFirst(n) keeps the first n and drops the rest (the log
// reached the disk up to some record), and both kill the store. The control
// and the store are safe to use from several threads (one mutex inside).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/ChainStore.h"
#include "chain/Node.h"

namespace orvane::testkit {

// The four kinds of store call, and AnyWrite for a put, delete or batch alike.
enum class StoreCall { Get, Put, Remove, Write, AnyWrite };

class FaultControl {
public:
    // The text an injected failure carries unless the test names another.
    static constexpr const char* kInjectedFault = "IO error: injected fault";

    // What an injected failure does to the call it fails.
    enum class Effect {
        Refused,  // nothing of the call reaches the store
        Landed,   // a write reaches the store all the same (a lost acknowledgement)
    };

    // Makes the n-th call of `call` from now (1 = the next one) fail with
    // `text`. Several may be pending.
    void failNth(StoreCall call, uint64_t n, std::string text = kInjectedFault, Effect effect = Effect::Refused);
    // Makes the calls of `call` that name `key` fail with `text` (a batch
    // fails when any of its operations names it): the next `times` of them,
    // or every one until clearFaults() when `times` is 0, counting only the
    // calls made once the store has taken `afterWrites` more write calls.
    // Nothing of a failed call reaches the store.
    void failKey(StoreCall call, std::string key, std::string text = kInjectedFault, uint64_t times = 0,
                 uint64_t afterWrites = 0);
    void clearFaults();

    // Drops every write not yet synced; the store refuses every later call
    // ("IO error: simulated crash"), as a dead process would make none.
    void crash();
    // The same, but the first `writes` unsynced write calls (each put,
    // delete or batch whole) become durable first.
    void crashKeepingFirst(size_t writes);

    // How many calls of `call` the store has received, failed ones included.
    [[nodiscard]] uint64_t calls(StoreCall call) const;
    // How many reads of exactly `key` the store has received, failed ones included.
    [[nodiscard]] uint64_t readsOf(std::string_view key) const;
    // How many operations wait in memory for a sync.
    [[nodiscard]] size_t unsyncedOperations() const;
    // How many write calls (a batch counts once) wait in memory for a sync.
    [[nodiscard]] size_t unsyncedWrites() const;

private:
    friend class FaultyStore;

    struct PendingFault {
        StoreCall call;
        uint64_t atCall;  // the absolute call number that fails
        std::string text;
        Effect effect;
    };
    struct KeyFault {
        StoreCall call;
        std::string key;
        std::string text;
        uint64_t timesLeft;  // 0: until cleared
        uint64_t armedAtWrite;  // applies once the AnyWrite count reaches it
    };
    struct Injected {
        std::string text;
        Effect effect = Effect::Refused;
    };

    // The failure for this call, if one applies; counts the call.
    std::optional<Injected> nextCall(StoreCall call, const StoreBatch& touched);
    // Holds `batch` in memory until a sync. Requires: mutex_ held.
    void holdUnsynced(const StoreBatch& batch);
    // The first `writes` held batches as one batch, in order. Requires: mutex_ held.
    [[nodiscard]] StoreBatch heldPrefix(size_t writes) const;
    // Forgets every held batch. Requires: mutex_ held.
    void dropUnsynced();

    mutable std::mutex mutex_;
    uint64_t counts_[5] = {0, 0, 0, 0, 0};  // mutex_
    std::map<std::string, uint64_t, std::less<>> readsByKey_;  // mutex_
    std::vector<PendingFault> pending_;     // mutex_
    std::vector<KeyFault> keyFaults_;       // mutex_
    bool crashed_ = false;                  // mutex_
    // The newest unsynced value of each key, or nullopt for a delete.
    std::map<std::string, std::optional<std::string>> unsynced_;  // mutex_
    std::vector<StoreBatch> unsyncedLog_;                          // mutex_; in call order
    size_t unsyncedCount_ = 0;                                     // mutex_
    // Set by crashKeepingFirst for the store to write before it dies.
    std::optional<StoreBatch> keptAtCrash_;                        // mutex_
};

class FaultyStore final : public ChainStore {
public:
    FaultyStore(std::unique_ptr<ChainStore> inner, std::shared_ptr<FaultControl> control);
    // A clean close: what is still unsynced reaches the inner store; after a
    // crash only what crashKeepingFirst kept does.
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
