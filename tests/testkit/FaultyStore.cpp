#include "FaultyStore.h"

#include <utility>

namespace orvane::testkit {
namespace {

constexpr const char* kCrashed = "IO error: simulated crash";

size_t slot(StoreCall call) { return static_cast<size_t>(call); }

StoreBatch single(std::string_view key) {
    StoreBatch batch;
    batch.put(key, {});
    return batch;
}

}  // namespace

void FaultControl::failNth(StoreCall call, uint64_t n, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back({call, counts_[slot(call)] + n, std::move(text)});
}

void FaultControl::failKey(StoreCall call, std::string key, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    keyFaults_.push_back({call, std::move(key), std::move(text)});
}

void FaultControl::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    keyFaults_.clear();
}

void FaultControl::crash() {
    std::lock_guard<std::mutex> lock(mutex_);
    crashed_ = true;
    unsynced_.clear();
    unsyncedCount_ = 0;
}

uint64_t FaultControl::calls(StoreCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[slot(call)];
}

size_t FaultControl::unsyncedOperations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unsyncedCount_;
}

std::optional<std::string> FaultControl::nextCall(StoreCall call, const StoreBatch& touched) {
    const uint64_t number = ++counts_[slot(call)];
    if (crashed_) return std::string(kCrashed);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->call == call && it->atCall == number) {
            std::string text = std::move(it->text);
            pending_.erase(it);
            return text;
        }
    }
    for (const KeyFault& fault : keyFaults_) {
        if (fault.call != call) continue;
        for (const auto& operation : touched.operations()) {
            if (operation.key == fault.key) return fault.text;
        }
    }
    return std::nullopt;
}

FaultyStore::FaultyStore(std::unique_ptr<ChainStore> inner, std::shared_ptr<FaultControl> control)
    : inner_(std::move(inner)), control_(std::move(control)) {}

FaultyStore::~FaultyStore() {
    std::lock_guard<std::mutex> lock(control_->mutex_);
    if (control_->crashed_ || control_->unsynced_.empty()) return;
    StoreBatch batch;
    for (const auto& [key, value] : control_->unsynced_) {
        if (value) {
            batch.put(key, *value);
        } else {
            batch.remove(key);
        }
    }
    (void)inner_->write(batch, true);
    control_->unsynced_.clear();
    control_->unsyncedCount_ = 0;
}

StoreStatus FaultyStore::get(std::string_view key, std::string& value) const {
    value.clear();
    std::lock_guard<std::mutex> lock(control_->mutex_);
    if (auto failure = control_->nextCall(StoreCall::Get, single(key))) return StoreStatus::failure(*failure);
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
    if (auto failure = control_->nextCall(call, batch)) return StoreStatus::failure(*failure);
    if (!sync) {
        for (const auto& operation : batch.operations()) {
            control_->unsynced_[operation.key] =
                operation.isDelete ? std::nullopt : std::optional<std::string>(operation.value);
            ++control_->unsyncedCount_;
        }
        return StoreStatus::success();
    }
    // A synced write makes everything logged before it durable as well.
    StoreBatch durable;
    for (const auto& [key, value] : control_->unsynced_) {
        if (value) {
            durable.put(key, *value);
        } else {
            durable.remove(key);
        }
    }
    for (const auto& operation : batch.operations()) {
        if (operation.isDelete) {
            durable.remove(operation.key);
        } else {
            durable.put(operation.key, operation.value);
        }
    }
    const StoreStatus status = inner_->write(durable, true);
    if (status.ok) {
        control_->unsynced_.clear();
        control_->unsyncedCount_ = 0;
    }
    return status;
}

Node::StoreOpener faultyLevelDbOpener(std::shared_ptr<FaultControl> control) {
    return [control](const std::string& path, std::string& errorText) -> std::unique_ptr<ChainStore> {
        std::unique_ptr<ChainStore> inner = openLevelDbStore(path, errorText);
        if (!inner) return nullptr;
        return std::make_unique<FaultyStore>(std::move(inner), control);
    };
}

}  // namespace orvane::testkit
