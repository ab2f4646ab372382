/*
 * Puts injected failures and a layer of held writes between a caller and a real store. Each store
 * call takes the control's mutex and asks nextCall, which counts it and picks at most one failure.
 * Unsynced writes stay in the control, both as a log in call order and as the newest value of each
 * key; reads consult those values before the inner store, and a synced write carries the whole log
 * down with it. The mutex is not recursive, so the private helpers of the control rely on the
 * caller's lock.
 */
#include "FaultyStore.h"

#include <algorithm>
#include <utility>

namespace orvane::testkit {
namespace {

constexpr const char* kCrashed = "IO error: simulated crash";

size_t slot(StoreCall call) { return static_cast<size_t>(call); }

// Wraps the key of a read in a batch, so that nextCall can match reads and writes alike; the empty
// value is not stored.
StoreBatch single(std::string_view key) {
    StoreBatch batch;
    batch.put(key, {});
    return batch;
}

void append(StoreBatch& to, const StoreBatch& from) {
    for (const auto& operation : from.operations()) {
        if (operation.isDelete) {
            to.remove(operation.key);
        } else {
            to.put(operation.key, operation.value);
        }
    }
}

}  // namespace

void FaultControl::failNth(StoreCall call, uint64_t n, std::string text, Effect effect) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Turned into an absolute number: after 4 calls, n = 1 gives 5, which nextCall reaches by
    // counting before it compares. An n of 0 names a call already past and does not fire.
    pending_.push_back({call, counts_[slot(call)] + n, std::move(text), effect});
}

void FaultControl::failKey(StoreCall call, std::string key, std::string text, uint64_t times,
                           uint64_t afterWrites) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A write counts itself before this threshold is checked: with 10 writes so far and
    // afterWrites 2, the fault applies from write 12 on, that write included.
    keyFaults_.push_back(
        {call, std::move(key), std::move(text), times, counts_[slot(StoreCall::AnyWrite)] + afterWrites});
}

// Leaves the call counts and a crash as they are.
void FaultControl::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    keyFaults_.clear();
}

void FaultControl::crash() { crashKeepingFirst(0); }

void FaultControl::crashKeepingFirst(size_t writes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second crash must not replace what the first one kept.
    if (crashed_) return;
    crashed_ = true;
    // Copied before the log is dropped. The kept writes cannot be read back through this store;
    // its destructor writes them to the inner one.
    if (writes > 0) keptAtCrash_ = heldPrefix(writes);
    dropUnsynced();
}

uint64_t FaultControl::calls(StoreCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[slot(call)];
}

uint64_t FaultControl::readsOf(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = readsByKey_.find(key);
    return it == readsByKey_.end() ? 0 : it->second;
}

size_t FaultControl::unsyncedOperations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unsyncedCount_;
}

size_t FaultControl::unsyncedWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unsyncedLog_.size();
}

std::optional<FaultControl::Injected> FaultControl::nextCall(StoreCall call, const StoreBatch& touched) {
    // Counted before the crash check and the faults, so refused calls have numbers too.
    const uint64_t number = ++counts_[slot(call)];
    if (call == StoreCall::Get) {
        for (const auto& operation : touched.operations()) ++readsByKey_[operation.key];
    }
    const uint64_t anyWrite = call == StoreCall::Get ? 0 : ++counts_[slot(StoreCall::AnyWrite)];
    if (crashed_) return Injected{kCrashed};
    // Numbered faults come before key faults. If two are due on the same call, the one added first
    // fires and the other's number passes unused.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        const bool due = (it->call == call && it->atCall == number) ||
                         (it->call == StoreCall::AnyWrite && anyWrite > 0 && it->atCall == anyWrite);
        if (due) {
            Injected injected{std::move(it->text), it->effect};
            pending_.erase(it);
            return injected;
        }
    }
    for (auto fault = keyFaults_.begin(); fault != keyFaults_.end(); ++fault) {
        if (fault->call != call || counts_[slot(StoreCall::AnyWrite)] < fault->armedAtWrite) continue;
        const auto& operations = touched.operations();
        const bool names = std::any_of(operations.begin(), operations.end(),
                                       [&](const auto& operation) { return operation.key == fault->key; });
        if (!names) continue;
        Injected injected{fault->text};
        // The text was copied above because erasing destroys the fault. A count of 2 fails two
        // calls and is then erased; 0 skips the decrement and stays.
        if (fault->timesLeft > 0 && --fault->timesLeft == 0) keyFaults_.erase(fault);
        return injected;
    }
    return std::nullopt;
}

void FaultControl::holdUnsynced(const StoreBatch& batch) {
    for (const auto& operation : batch.operations()) {
        // The map keeps just the newest state of a key, while the count and the log keep
        // everything: a batch that puts one key twice adds 2 operations, one map entry and one log
        // entry.
        unsynced_[operation.key] = operation.isDelete ? std::nullopt : std::optional<std::string>(operation.value);
        ++unsyncedCount_;
    }
    unsyncedLog_.push_back(batch);
}

StoreBatch FaultControl::heldPrefix(size_t writes) const {
    StoreBatch prefix;
    const size_t kept = std::min(writes, unsyncedLog_.size());
    for (size_t i = 0; i < kept; ++i) append(prefix, unsyncedLog_[i]);
    return prefix;
}

void FaultControl::dropUnsynced() {
    unsynced_.clear();
    unsyncedLog_.clear();
    unsyncedCount_ = 0;
}

FaultyStore::FaultyStore(std::unique_ptr<ChainStore> inner, std::shared_ptr<FaultControl> control)
    : inner_(std::move(inner)), control_(std::move(control)) {}

FaultyStore::~FaultyStore() {
    // The writes below go straight to the inner store, so they are neither counted nor failed by
    // injected faults, and their status is dropped because a destructor cannot return it.
    std::lock_guard<std::mutex> lock(control_->mutex_);
    if (control_->crashed_) {
        // What reached the disk before the crash, written now that nothing can read it any more.
        if (control_->keptAtCrash_ && !control_->keptAtCrash_->empty()) {
            (void)inner_->write(*control_->keptAtCrash_, true);
        }
        // Written once only. The crashed flag stays set, so another store opened with this control
        // refuses its calls as well.
        control_->keptAtCrash_.reset();
        return;
    }
    if (control_->unsyncedLog_.empty()) return;
    (void)inner_->write(control_->heldPrefix(control_->unsyncedLog_.size()), true);
    control_->dropUnsynced();
}

StoreStatus FaultyStore::get(std::string_view key, std::string& value) const {
    value.clear();
    std::lock_guard<std::mutex> lock(control_->mutex_);
    if (auto failure = control_->nextCall(StoreCall::Get, single(key))) return StoreStatus::failure(failure->text);
    // A held write hides the inner store's value, and a held delete reads as missing even while
    // the inner store still has the key.
    const auto held = control_->unsynced_.find(std::string(key));
    if (held != control_->unsynced_.end()) {
        if (!held->second) return StoreStatus::missing("NotFound: ");
        value = *held->second;
        return StoreStatus::success();
    }
    return inner_->get(key, value);
}

StoreStatus FaultyStore::put(std::string_view key, std::string_view value, bool sync) {
    StoreBatch batch;
    batch.put(key, value);
    return apply(StoreCall::Put, batch, sync);
}

StoreStatus FaultyStore::remove(std::string_view key, bool sync) {
    StoreBatch batch;
    batch.remove(key);
    return apply(StoreCall::Remove, batch, sync);
}

StoreStatus FaultyStore::write(const StoreBatch& batch, bool sync) { return apply(StoreCall::Write, batch, sync); }

StoreStatus FaultyStore::apply(StoreCall call, const StoreBatch& batch, bool sync) {
    std::lock_guard<std::mutex> lock(control_->mutex_);
    const std::optional<FaultControl::Injected> failure = control_->nextCall(call, batch);
    if (failure && failure->effect == FaultControl::Effect::Refused) return StoreStatus::failure(failure->text);
    StoreStatus status = StoreStatus::success();
    if (!sync) {
        control_->holdUnsynced(batch);
    } else {
        // A synced write makes everything logged before it durable as well.
        StoreBatch durable = control_->heldPrefix(control_->unsyncedLog_.size());
        // The new batch goes last so that it wins over the log: a held put of a key followed by a
        // synced remove of it ends as removed.
        append(durable, batch);
        status = inner_->write(durable, true);
        // If the inner write fails, the log stays held: its writes remain readable and go along
        // with the next synced call.
        if (status.ok) control_->dropUnsynced();
    }
    // Reached with a failure only when its effect is Landed: the write was held or passed on, yet
    // the caller sees the injected error instead of the real status.
    return failure ? StoreStatus::failure(failure->text) : status;
}

// Each store it opens shares the one control, so counts and pending faults carry over when a Node
// reopens its store.
Node::StoreOpener faultyLevelDbOpener(std::shared_ptr<FaultControl> control) {
    return [control](const std::string& path, std::string& errorText) -> std::unique_ptr<ChainStore> {
        std::unique_ptr<ChainStore> inner = openLevelDbStore(path, errorText);
        if (!inner) return nullptr;
        return std::make_unique<FaultyStore>(std::move(inner), control);
    };
}

}  // namespace orvane::testkit
