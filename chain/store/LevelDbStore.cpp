#include <leveldb/db.h>
#include <leveldb/write_batch.h>


#include "chain/ChainStore.h"

namespace {

StoreStatus fromLevelDb(const leveldb::Status& status) {
    if (status.ok()) return StoreStatus::success();
    if (status.IsNotFound()) return StoreStatus::missing(status.ToString());
    return StoreStatus::failure(status.ToString());
}

leveldb::Slice slice(std::string_view text) { return {text.data(), text.size()}; }

leveldb::WriteOptions writeOptions(bool sync) {
    leveldb::WriteOptions options;
    options.sync = sync;
    return options;
}

// The production store: LevelDB with its default read and write options.
class LevelDbStore final : public ChainStore {
public:
    explicit LevelDbStore(std::unique_ptr<leveldb::DB> db) : db_(std::move(db)) {}

    StoreStatus get(std::string_view key, std::string& value) const override {
        value.clear();
        const leveldb::Status status = db_->Get(leveldb::ReadOptions(), slice(key), &value);
        if (!status.ok()) value.clear();
        return fromLevelDb(status);
    }

    StoreStatus put(std::string_view key, std::string_view value, bool sync) override {
        return fromLevelDb(db_->Put(writeOptions(sync), slice(key), slice(value)));
    }

    StoreStatus remove(std::string_view key, bool sync) override {
        return fromLevelDb(db_->Delete(writeOptions(sync), slice(key)));
    }

    StoreStatus write(const StoreBatch& batch, bool sync) override {
        leveldb::WriteBatch levelBatch;
        for (const auto& operation : batch.operations()) {
            if (operation.isDelete) {
                levelBatch.Delete(operation.key);
            } else {
                levelBatch.Put(operation.key, operation.value);
            }
        }
        return fromLevelDb(db_->Write(writeOptions(sync), &levelBatch));
    }

private:
    std::unique_ptr<leveldb::DB> db_;
};

}  // namespace

std::unique_ptr<ChainStore> openLevelDbStore(const std::string& path, std::string& errorText) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, path, &raw);
    std::unique_ptr<leveldb::DB> db(raw);
    if (!status.ok() || !db) {
        errorText = status.ToString();
        return nullptr;
    }
    return std::make_unique<LevelDbStore>(std::move(db));
}
