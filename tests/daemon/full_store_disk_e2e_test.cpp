// A real daemon whose store lies on a small tmpfs that fills up while it
// syncs from a seeded peer, and empties again while it runs. A write that
// meets the full disk leaves a torn record in LevelDB's write-ahead log;
// a store that wrote on behind it would acknowledge blocks that the log
// recovery of the next start drops. The store sits on a tmpfs of its own
// in a mount namespace of this test process, so that the daemon's logs
// stay writable and the disk fault reaches the store alone.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "support/daemon_process.h"
#include "support/test_data.h"
#include "support/test_network.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::daemontest;

constexpr int Seeded = 0;
constexpr int Syncing = 1;

// Why this process cannot have a mount namespace of its own with a tmpfs
// in it, or nothing once it has one. The namespace lasts as long as the
// process; the daemons it starts inherit it and see the same tmpfs.
std::optional<std::string> enterOwnMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Mounts made here must not reach the namespace the test was started in.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making / private: ") + std::strerror(errno);
    }
    return std::nullopt;
}

std::optional<std::string> mountTmpfs(const fs::path& where, const std::string& size) {
    fs::create_directories(where);
    const std::string options = "size=" + size + ",mode=0700";
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return "mount -t tmpfs -o " + options + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

// Fills the file system that holds `filler` with that one file until `leave` bytes
// are left free.
void fillLeaving(const fs::path& filler, std::uintmax_t leave) {
    struct statvfs space {};
    ASSERT_EQ(statvfs(filler.parent_path().c_str(), &space), 0) << std::strerror(errno);
    const std::uintmax_t free = static_cast<std::uintmax_t>(space.f_bavail) * space.f_frsize;
    ASSERT_GT(free, leave);
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(4096, '\0');
    for (std::uintmax_t written = 0; written < free - leave; written += chunk.size()) out << chunk;
    out.close();
    ASSERT_TRUE(out) << "writing the filler " << filler;
}

TEST(FullStoreDisk, EveryBlockReportedAddedWhileTheStoreDiskFilledAndEmptiedSurvivesARestart) {
    SKIP_WITHOUT_NAMED_NAMESPACES();
    if (const auto refusal = enterOwnMountNamespace()) GTEST_SKIP() << "mount namespaces not permitted here: " << *refusal;

    const std::vector<Block> chain = minedBlocks("mined_branch_b.hex");
    ASSERT_EQ(chain.size(), 2U);
    const std::string tip = chain.back().hash;

    TestNetwork net(2);
    net.link(Seeded, Syncing);
    ASSERT_EQ(net.seed(Seeded, orvane::test::dataPath("mined_branch_b.hex")), 0);

    const fs::path store = net.dataDirectory(Syncing) / "orvane";
    if (const auto refusal = mountTmpfs(store, "1m")) GTEST_SKIP() << "tmpfs mount not permitted here: " << *refusal;
    struct Unmount {
        fs::path where;
        ~Unmount() { umount2(where.c_str(), MNT_DETACH); }
    } unmount{store};

    // The syncing node opens its empty store first and knows no peer; the
    // seeded one dials it once the store's disk is nearly full, one page
    // left: less than genesis and two blocks take in the log.
    ASSERT_EQ(net.start(Syncing), 0) << net.daemonLog(Syncing);
    const fs::path filler = store / "filler";
    fillLeaving(filler, 4096);
    if (HasFatalFailure()) return;
    net.writePeers(Seeded, {net.addressOn(Syncing, Seeded)});
    ASSERT_EQ(net.start(Seeded), 0) << net.daemonLog(Seeded);

    const auto logHas = [&](const std::string& text) {
        return net.daemonLog(Syncing).find(text) != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return logHas("Store write failed"); }, 120s))
        << "the store's disk never refused a write\n" << net.daemonLog(Syncing);

    // The space comes back while the node runs; it takes the rest of the chain.
    fs::remove(filler);
    ASSERT_TRUE(eventually([&] { return net.tipReached(Syncing, tip); }, 120s))
        << "the node never reached the peer's tip once there was room\n" << net.daemonLog(Syncing);

    // The peer goes first, so that nothing lost can come back from it.
    net.stop(Seeded);
    net.stop(Syncing);
    ASSERT_EQ(net.start(Syncing), 0) << net.daemonLog(Syncing);
    net.stop(Syncing);
    EXPECT_EQ(net.storedTip(Syncing), tip) << net.daemonLog(Syncing);
}

}  // namespace
