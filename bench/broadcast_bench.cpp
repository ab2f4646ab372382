// What a block announcement costs the thread that accepted the block when
// some verified peers do not read: one broadcastNewBlock to three peers that
// read everything and 0, 10 or 30 peers whose sockets take nothing more
// (their buffers filled, nobody reading). Standard error goes to /dev/null
// while the node exists.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/Node.h"
#include "net/OrvaneNode.h"
#include "bench/support/DrainedSocketPair.h"
#include "bench/support/QuietOutput.h"

namespace {

using orvane::bench::DrainedSocketPair;
using orvane::bench::QuietOutput;

// A socket pair whose far end nobody reads, its near end filled until it takes nothing.
class FullSocketPair {
public:
    FullSocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_) != 0) throw std::runtime_error("no socket pair");
        const std::string filler(4096, 'x');
        while (::send(sockets_[0], filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
    ~FullSocketPair() {
        ::close(sockets_[0]);
        ::close(sockets_[1]);
    }
    FullSocketPair(const FullSocketPair&) = delete;
    FullSocketPair& operator=(const FullSocketPair&) = delete;

    [[nodiscard]] int near() const { return sockets_[0]; }

private:
    int sockets_[2] = {-1, -1};
};

void BM_BroadcastBlockPastNonReaders(benchmark::State& state) {
    const auto nonReaders = static_cast<int>(state.range(0));
    QuietOutput quiet;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("orvane-broadcast-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    {
        Node chain((path / "chain").string(), Node::CHAINGUARD_DISABLED);
        OrvaneNode net(9999, chain, OrvaneNode::QUERY_ONLY);
        std::vector<std::unique_ptr<FullSocketPair>> silent;
        std::vector<std::unique_ptr<DrainedSocketPair>> readers;
        const auto admit = [&net](const std::string& ip, int fd) {
            const std::string key = ip + ":9999";
            if (!net.registerConnection(key, ip, fd, true)) throw std::runtime_error("not admitted");
            std::lock_guard lock(net.verifiedMutex);
            net.verifiedIps.insert(ip);
            net.verifiedPeers.insert(key);
        };
        // The non-readers sort before the readers.
        for (int i = 0; i < nonReaders; ++i) {
            silent.push_back(std::make_unique<FullSocketPair>());
            admit("192.0.2." + std::to_string(10 + i), silent.back()->near());
        }
        for (int i = 0; i < 3; ++i) {
            readers.push_back(std::make_unique<DrainedSocketPair>());
            readers.back()->startDraining();
            admit("198.51.100." + std::to_string(1 + i), readers.back()->near());
        }
        Block block;
        block.index = 1;
        block.hash = std::string(64, 'a');
        for (auto _ : state) net.broadcastNewBlock(block);
        net.stop();
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}
BENCHMARK(BM_BroadcastBlockPastNonReaders)->Arg(0)->Arg(10)->Arg(30)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
