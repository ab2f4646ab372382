// Peer-protocol throughput: frames per second written by the network node's
// writer and read back by the frame reader over a loopback TCP connection
// (empty, 1 KiB, 64 KiB and 1 MiB payloads), the per-IP rate limiter across
// 4096 IPs, and the peer-key parser. Standard error is sent to /dev/null
// while a network node exists, since every frame writes a debug line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/Node.h"
#include "net/io/FrameReader.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "bench/support/QuietOutput.h"

namespace {

using orvane::bench::QuietOutput;

// A chain state and a network node on it, in a directory removed with them.
class ScratchNetwork {
public:
    ScratchNetwork() {
        path_ = std::filesystem::temp_directory_path() / ("orvane-net-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
        chain_ = std::make_unique<Node>((path_ / "chain").string(), Node::CHAINGUARD_DISABLED);
        net_ = std::make_unique<OrvaneNode>(9999, *chain_, OrvaneNode::QUERY_ONLY);
    }
    ~ScratchNetwork() {
        net_.reset();
        chain_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchNetwork(const ScratchNetwork&) = delete;
    ScratchNetwork& operator=(const ScratchNetwork&) = delete;

    [[nodiscard]] OrvaneNode& net() { return *net_; }

private:
    std::filesystem::path path_;
    std::unique_ptr<Node> chain_;
    std::unique_ptr<OrvaneNode> net_;
};

// The two ends of one loopback TCP connection.
struct LoopbackPair {
    int writer = -1;
    int reader = -1;

    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        writer = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(listener);
            throw std::runtime_error("cannot connect to 127.0.0.1");
        }
        reader = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const int on = 1;
        ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~LoopbackPair() {
        ::close(writer);
        ::close(reader);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
};

// One frame per iteration written with the node's socket writer while a
// second thread reads every frame with the frame reader; a frame of another
// type ends the reader.
void BM_FrameRoundTrip(benchmark::State& state) {
    const std::string payload(static_cast<size_t>(state.range(0)), 'f');
    QuietOutput quiet;
    ScratchNetwork scratch;
    LoopbackPair pair;
    std::atomic<int64_t> framesRead{0};
    std::thread reader([&] {
        MessageType type{};
        std::string received;
        orvane::net::InboundPayloadReservation reservation;
        while (orvane::net::receiveFullMessage(pair.reader, type, received, reservation, true, true) == 1 &&
               type == MessageType::UTXO_SNAPSHOT_LZ4) {
            framesRead.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (auto _ : state) {
        if (!scratch.net().sendBinaryMessage(pair.writer, MessageType::UTXO_SNAPSHOT_LZ4, payload)) {
            state.SkipWithError("a frame could not be written");
            break;
        }
    }
    (void)scratch.net().sendBinaryMessage(pair.writer, MessageType::PING, "");
    reader.join();
    state.SetItemsProcessed(framesRead.load());
    state.SetBytesProcessed(framesRead.load() * static_cast<int64_t>(payload.size() + 9));
}
BENCHMARK(BM_FrameRoundTrip)->Arg(0)->Arg(1024)->Arg(65536)->Arg(1048576)->UseRealTime();

// One handshake-sized charge per iteration, round-robin over 4096 IPs.
void BM_AllowMessageFrom4096Ips(benchmark::State& state) {
    std::vector<std::string> ips;
    for (int i = 0; i < 4096; ++i) ips.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
    QuietOutput quiet;
    ScratchNetwork scratch;
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scratch.net().allowMessageFrom(ips[next], 0.25));
        next = (next + 1) % ips.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowMessageFrom4096Ips);

void BM_KeyToIp(benchmark::State& state) {
    const std::vector<std::string> keys = {"192.0.2.1:9999", "[2001:db8::1]:9999", "::ffff:198.51.100.7:40123",
                                           "203.0.113.77:123456"};
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyToIp(keys[next]));
        next = (next + 1) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyToIp);

}  // namespace
