/*
 * Files opened for writing or appending are wrapped in a File that holds a reference to the
 * environment, so appends are numbered across all files, not per file. Append asks admit how many
 * bytes may pass, forwards that prefix to the real file and only then reports the failure. Close,
 * Flush and Sync go straight through, even while the disk counts as full.
 */
#include "FullDiskEnv.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace orvane::testkit {

class FullDiskEnv::File final : public leveldb::WritableFile {
public:
    File(FullDiskEnv& env, std::string name, leveldb::WritableFile* inner)
        : env_(env), name_(std::move(name)), inner_(inner) {}

    leveldb::Status Append(const leveldb::Slice& data) override {
        bool failed = false;
        const size_t admitted = env_.admit(data.size(), failed);
        if (admitted > 0) {
            const leveldb::Status status = inner_->Append(leveldb::Slice(data.data(), admitted));
            // An error from the real file wins over the simulated one.
            if (!status.ok()) return status;
        }
        if (!failed) return leveldb::Status::OK();
        // What reached the file stays there, as after a short write.
        (void)inner_->Flush();
        return leveldb::Status::IOError(name_, std::strerror(ENOSPC));
    }
    leveldb::Status Close() override { return inner_->Close(); }
    leveldb::Status Flush() override { return inner_->Flush(); }
    leveldb::Status Sync() override { return inner_->Sync(); }

private:
    // A reference, so the environment must outlive every file it opened.
    FullDiskEnv& env_;
    const std::string name_;
    const std::unique_ptr<leveldb::WritableFile> inner_;
};

FullDiskEnv::FullDiskEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

// With 5 appends counted, fillAt(1) stores 6, the number the next append will take.
void FullDiskEnv::fillAt(uint64_t n) { fullFrom_.store(appends_.load() + n); }

void FullDiskEnv::makeRoom() { fullFrom_.store(kNever); }

size_t FullDiskEnv::admit(size_t size, bool& failed) {
    // The atomic increment gives each append its own number, so concurrent writers cannot both be
    // the one that equals the mark.
    const uint64_t number = ++appends_;
    const uint64_t fullFrom = fullFrom_.load();
    failed = number >= fullFrom;
    if (!failed) return size;
    ++failed_;
    // At the mark an append of 101 bytes lets 50 through; later ones let none.
    return number == fullFrom ? size / 2 : 0;
}

leveldb::Status FullDiskEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** result) {
    leveldb::WritableFile* inner = nullptr;
    const leveldb::Status status = target()->NewWritableFile(name, &inner);
    *result = status.ok() ? new File(*this, name, inner) : nullptr;  // LevelDB takes ownership
    return status;
}

leveldb::Status FullDiskEnv::NewAppendableFile(const std::string& name, leveldb::WritableFile** result) {
    leveldb::WritableFile* inner = nullptr;
    const leveldb::Status status = target()->NewAppendableFile(name, &inner);
    *result = status.ok() ? new File(*this, name, inner) : nullptr;  // LevelDB takes ownership
    return status;
}

}  // namespace orvane::testkit
