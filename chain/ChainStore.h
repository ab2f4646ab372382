// The one narrow door between the chain state and its LevelDB database: point
// reads, single writes, deletes and atomic batches, with the sync flag kept
// per call. Everything the chain state stores passes through a ChainStore,
// so a test can put a failing or forgetful store in its place and show that
// nothing is lost. Implementations are safe for concurrent use; no lock of
// the chain state is needed around a call.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The outcome of one store call. `notFound` is set only by a read of a
// missing key; every other failure has `ok` false and the database's text.
struct StoreStatus {
    bool ok = true;
    bool notFound = false;
    std::string text;  // the database's status text ("OK" on success)

    [[nodiscard]] static StoreStatus success() { return {true, false, "OK"}; }
    [[nodiscard]] static StoreStatus missing(std::string text) { return {false, true, std::move(text)}; }
    [[nodiscard]] static StoreStatus failure(std::string text) { return {false, false, std::move(text)}; }
};

// What a lookup throws when the store fails a read (a missing key is not a
// failure). The store, not the stored data, is at fault: no caller may take
// it for a verdict on a block.
class StoreReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // The same failure, naming the height of the block whose read failed.
    [[nodiscard]] static StoreReadError atBlock(int64_t height, const StoreReadError& cause) {
        return StoreReadError("Store read failed at block #" + std::to_string(height) + ": " + cause.what());
    }
};

// What a lookup throws when the store holds no block at the height or under
// the hash asked for, so that a caller can tell a gap from any other fault
// without reading the text.
class BlockNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Puts and deletes collected for one atomic write, applied in order.
class StoreBatch {
public:
    struct Operation {
        bool isDelete = false;
        std::string key;
        std::string value;
    };

    void put(std::string_view key, std::string_view value) {
        operations_.push_back({false, std::string(key), std::string(value)});
    }
    void remove(std::string_view key) { operations_.push_back({true, std::string(key), {}}); }

    [[nodiscard]] const std::vector<Operation>& operations() const noexcept { return operations_; }
    [[nodiscard]] bool empty() const noexcept { return operations_.empty(); }

private:
    std::vector<Operation> operations_;
};

class ChainStore {
public:
    virtual ~ChainStore() = default;

    // Reads `key` into `value`. A missing key gives notFound; `value` is
    // left empty on any failure.
    [[nodiscard]] virtual StoreStatus get(std::string_view key, std::string& value) const = 0;
    [[nodiscard]] virtual StoreStatus put(std::string_view key, std::string_view value, bool sync = false) = 0;
    // Deleting a missing key succeeds, as in LevelDB.
    [[nodiscard]] virtual StoreStatus remove(std::string_view key, bool sync = false) = 0;
    // All of the batch or nothing of it.
    [[nodiscard]] virtual StoreStatus write(const StoreBatch& batch, bool sync = false) = 0;
};

// Opens the LevelDB database in `path` with the default options, creating
// one only in a directory that holds no store files: tables or a MANIFEST
// without CURRENT are a damaged store, refused, and nothing of it is deleted.
// Null when it cannot be opened, with the status text in `errorText`; the
// caller reports it. After a write the database failed (a full disk can
// leave a torn record in its log, and records appended behind a torn one are
// dropped when the log is read back) the store acknowledges no further write
// on that log: it closes and reopens the database, which recovers what the
// log holds and starts a new one, before the next write; while the reopen
// fails, every call fails.
[[nodiscard]] std::unique_ptr<ChainStore> openLevelDbStore(const std::string& path, std::string& errorText);
