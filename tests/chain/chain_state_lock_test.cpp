// The chain-state guards: each takes its prefix of chainMutex, utxoMutex,
// mempoolMutex in that order, holds them for its scope, and releases them
// in reverse. The order is read off mutexes that record each call; that the
// node's own mutexes are really held is checked from another thread.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/ChainStateLock.h"
#include "chain/Node.h"
#include "support/node_fixture.h"

namespace {

struct RecordingMutex {
    std::string name;
    std::vector<std::string>* calls;
    void lock() { calls->push_back("lock " + name); }
    void unlock() { calls->push_back("unlock " + name); }
};

struct RecordingState {
    explicit RecordingState(std::vector<std::string>& calls)
        : chainMutex{"chain", &calls}, utxoMutex{"utxo", &calls}, mempoolMutex{"mempool", &calls} {}
    mutable RecordingMutex chainMutex;
    mutable RecordingMutex utxoMutex;
    mutable RecordingMutex mempoolMutex;
};

TEST(ChainStateLock, TakesItsPrefixInOrderAndReleasesInReverse) {
    std::vector<std::string> calls;
    const RecordingState state(calls);
    { const ChainUtxoLock held(state); }
    EXPECT_EQ(calls, (std::vector<std::string>{"lock chain", "lock utxo", "unlock utxo", "unlock chain"}));

    calls.clear();
    { const ChainUtxoMempoolLock held(state); }
    EXPECT_EQ(calls, (std::vector<std::string>{"lock chain", "lock utxo", "lock mempool", "unlock mempool",
                                               "unlock utxo", "unlock chain"}));
}

template <class Mutex>
bool isFree(Mutex& mutex) {
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
}

// Whether chainMutex, utxoMutex and mempoolMutex are free, asked from a
// thread that holds none of them (chainMutex is recursive: its owner could
// always take it again).
std::vector<bool> freeSeenFromAnotherThread(const Node& node) {
    return std::async(std::launch::async, [&node] {
               return std::vector<bool>{isFree(node.chainMutex), isFree(node.utxoMutex), isFree(node.mempoolMutex)};
           })
        .get();
}

class ChainStateLockOnNode : public orvane::test::NodeFixture {};

TEST_F(ChainStateLockOnNode, HoldsTheNodesMutexesForItsScope) {
    const std::unique_ptr<Node> node = openNodeQuietly();
    EXPECT_EQ(freeSeenFromAnotherThread(*node), (std::vector<bool>{true, true, true}));
    {
        const ChainUtxoLock held(*node);
        EXPECT_EQ(freeSeenFromAnotherThread(*node), (std::vector<bool>{false, false, true}));
    }
    {
        const ChainUtxoMempoolLock held(*node);
        EXPECT_EQ(freeSeenFromAnotherThread(*node), (std::vector<bool>{false, false, false}));
    }
    EXPECT_EQ(freeSeenFromAnotherThread(*node), (std::vector<bool>{true, true, true}));
}

}  // namespace
