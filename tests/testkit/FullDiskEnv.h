// A LevelDB environment for tests whose disk fills up on request: the real
// default environment underneath, with every file LevelDB writes wrapped so
// that a chosen append, and each one after it until the test makes room,
// fails with ENOSPC. The first failing append writes half of its bytes before
// it fails, as a write(2) that ran out of space part-way does, so the file
// is left with a torn record. Safe to use from LevelDB's threads.
#pragma once

#include <leveldb/env.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvane::testkit {

class FullDiskEnv final : public leveldb::EnvWrapper {
public:
    FullDiskEnv();

    // The n-th append from now (1 = the next one) and every later one fail
    // until makeRoom().
    void fillAt(uint64_t n);
    // Appends succeed again.
    void makeRoom();

    // How many appends the wrapped files have received, failed ones included.
    [[nodiscard]] uint64_t appends() const noexcept { return appends_.load(); }
    // How many of them failed.
    [[nodiscard]] uint64_t failedAppends() const noexcept { return failed_.load(); }

    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override;
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override;

private:
    class File;
    friend class File;

    // How much of an append of `size` bytes reaches the file: all of it, or
    // a part when it fails (then `failed` is set).
    [[nodiscard]] size_t admit(size_t size, bool& failed);

    static constexpr uint64_t kNever = UINT64_MAX;
    std::atomic<uint64_t> appends_{0};
    std::atomic<uint64_t> failed_{0};
    std::atomic<uint64_t> fullFrom_{kNever};  // the absolute append number where the disk is full
};

}  // namespace orvane::testkit
