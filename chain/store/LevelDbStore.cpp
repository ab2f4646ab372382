#include "chain/store/LevelDbStore.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <system_error>

#include "chain/ChainStore.h"
#include "chain/OrvaneNodeBoost.h"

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

// The first file in `path` that only a store writes (a table, a MANIFEST or a
// write-ahead log), or empty when there is none; LevelDB's own LOG and LOCK
// files do not count, as a failed open leaves them too.
std::string firstStoreFile(const std::string& path) {
    static const std::regex storeFile(R"(^(MANIFEST-[0-9]+|[0-9]+\.(ldb|sst|log))$)");
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, storeFile)) return name;
    }
    return {};
}

// Opens the database in `path`; creates one only where no store files lie.
std::unique_ptr<leveldb::DB> openDatabase(const std::string& path, leveldb::Env* env, std::string& errorText) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::path(path) / "CURRENT", error)) {
        const std::string found = firstStoreFile(path);
        if (!found.empty()) {
            errorText = "Corruption: the store in " + path + " has no CURRENT file but holds " + found +
                        "; it is damaged and is neither opened nor replaced (restore CURRENT or the directory "
                        "from a backup, or move it away to start an empty store)";
            return nullptr;
        }
    }
    leveldb::Options options;
    options.create_if_missing = true;
    if (env != nullptr) options.env = env;
    leveldb::DB* raw = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, path, &raw);
    std::unique_ptr<leveldb::DB> db(raw);
    if (!status.ok() || !db) {
        errorText = status.ToString();
        return nullptr;
    }
    return db;
}

// The production store: LevelDB with its default read and write options.
// Writes are made one at a time under the unique lock, so that a failed
// write and the reopen after it are ordered before any later write; reads
// share the lock.
class LevelDbStore final : public ChainStore {
public:
    LevelDbStore(std::unique_ptr<leveldb::DB> db, std::string path, leveldb::Env* env)
        : path_(std::move(path)), env_(env), db_(std::move(db)) {}

    StoreStatus get(std::string_view key, std::string& value) const override {
        value.clear();
        {
            const std::shared_lock lock(mutex_);
            // A read needs no new log: the database a write failed on still
            // answers it. Only one closed by a failed reopen is opened here.
            if (db_) return read(key, value);
        }
        const std::unique_lock lock(mutex_);
        if (const StoreStatus reopened = reopenIfNeeded(); !reopened.ok) return reopened;
        return read(key, value);
    }

    StoreStatus put(std::string_view key, std::string_view value, bool sync) override {
        return writeWith([&](leveldb::DB& db) { return db.Put(writeOptions(sync), slice(key), slice(value)); });
    }

    StoreStatus remove(std::string_view key, bool sync) override {
        return writeWith([&](leveldb::DB& db) { return db.Delete(writeOptions(sync), slice(key)); });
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
        return writeWith([&](leveldb::DB& db) { return db.Write(writeOptions(sync), &levelBatch); });
    }

private:
    // Requires: mutex_ held, shared or unique, and db_ open.
    StoreStatus read(std::string_view key, std::string& value) const {
        const leveldb::Status status = db_->Get(leveldb::ReadOptions(), slice(key), &value);
        if (!status.ok()) value.clear();
        return fromLevelDb(status);
    }

    template <typename Call>
    StoreStatus writeWith(Call&& call) {
        const std::unique_lock lock(mutex_);
        if (const StoreStatus reopened = reopenIfNeeded(); !reopened.ok) return reopened;
        const StoreStatus status = fromLevelDb(call(*db_));
        if (!status.ok) {
            mustReopen_ = true;
            OrvaneNodeBoost::logWithTimestamp(
                "ERROR", "Store write failed (" + status.text + "); the store is reopened before the next write");
        }
        return status;
    }

    // After a failed write, closes the database and opens it again, so that
    // the next write goes to a new log behind whatever the failed one left.
    // Requires: mutex_ held unique.
    StoreStatus reopenIfNeeded() const {
        if (!mustReopen_) return StoreStatus::success();
        db_.reset();  // the close flushes and releases the log and the lock file
        std::string errorText;
        db_ = openDatabase(path_, env_, errorText);
        if (!db_) {
            const std::string text = "IO error: the store could not be reopened after a failed write: " + errorText;
            OrvaneNodeBoost::logWithTimestamp("ERROR", text);
            return StoreStatus::failure(text);
        }
        mustReopen_ = false;
        OrvaneNodeBoost::logWithTimestamp("INFO", "Store reopened after a failed write; writes resume on a new log");
        return StoreStatus::success();
    }

    const std::string path_;
    leveldb::Env* const env_;
    mutable std::shared_mutex mutex_;
    mutable std::unique_ptr<leveldb::DB> db_;  // mutex_; null while a reopen fails
    mutable bool mustReopen_ = false;          // mutex_; a write failed since the last open
};

}  // namespace

std::unique_ptr<ChainStore> openLevelDbStoreWithEnv(const std::string& path, std::string& errorText,
                                                    leveldb::Env* env) {
    std::unique_ptr<leveldb::DB> db = openDatabase(path, env, errorText);
    if (!db) return nullptr;
    return std::make_unique<LevelDbStore>(std::move(db), path, env);
}

std::unique_ptr<ChainStore> openLevelDbStore(const std::string& path, std::string& errorText) {
    return openLevelDbStoreWithEnv(path, errorText, nullptr);
}
