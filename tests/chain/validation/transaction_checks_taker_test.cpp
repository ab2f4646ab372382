// The validating thread against a pool whose only worker is stuck inside the
// very check the walk needs first: the taker makes the checks still queued
// after it instead of sleeping behind the worker, and its verdicts are those
// of a serial check. The worker is held inside its check by this program's
// own operator new, which can hold one thread at its next allocation until
// another thread, marked as the taker, allocates (which it does only while
// it makes a check) or, so that a taker that only sleeps ends the test
// instead of hanging it, until a long deadline has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "chain/SignatureCheckPool.h"
#include "chain/validation/TransactionChecks.h"
#include "testkit/SignedTransactions.h"

namespace {

// Set on the thread to hold: its next allocation waits in there.
thread_local bool holdAtNextAllocation = false;
// Set on the taker: its allocations release the held thread.
thread_local bool releaseOnAllocation = false;

struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;          // the held thread waits inside an allocation
    bool released = false;
    bool releasedByTaker = false;  // rather than by the deadline
};

Hold& hold() {
    static Hold* const made = new Hold;  // never destroyed: operator new may run after static destruction
    return *made;
}

constexpr auto kDeadline = std::chrono::seconds(30);

void holdHere() {
    Hold& h = hold();
    std::unique_lock lock(h.mutex);
    h.holding = true;
    h.changed.notify_all();
    if (!h.changed.wait_for(lock, kDeadline, [&] { return h.released; })) h.released = true;
    h.holding = false;
}

void releaseHeld() {
    Hold& h = hold();
    const std::lock_guard lock(h.mutex);
    if (!h.holding || h.released) return;
    h.released = true;
    h.releasedByTaker = true;
    h.changed.notify_all();
}

}  // namespace

void* operator new(std::size_t size) {
    if (holdAtNextAllocation) {
        holdAtNextAllocation = false;
        holdHere();
    } else if (releaseOnAllocation) {
        releaseHeld();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// The compiler cannot see that the replaced new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

constexpr int64_t kCoinAmount = 1000000000;
constexpr int64_t kFee = 4000000;

// Three one-witness spends, the second with a SPHINCS+ signature spoiled.
const std::vector<Transaction>& spends() {
    static const std::vector<Transaction> list = [] {
        std::vector<Transaction> made;
        for (char digit : {'a', 'b', 'c'}) {
            orvane::testkit::Coin coin = orvane::testkit::coinOf(0, digit, 0, kCoinAmount, 0);
            coin.info.isChange = true;
            made.push_back(orvane::testkit::signSpend(
                {.coins = {coin}, .outputs = {{kCoinAmount - kFee, orvane::testkit::addressOf(1)}}, .message = {}}));
        }
        made[1].witnesses[0].pqSignature[1000] ^= 0x01;
        orvane::testkit::refreshId(made[1]);
        return made;
    }();
    return list;
}

struct Taken {
    std::vector<std::optional<std::string>> ids;
    std::vector<std::optional<WitnessVerdict>> verdicts;
};

// Every id and witness verdict of the list, in walk order.
Taken takeAll(TransactionChecks& checks, const std::vector<Transaction>& list) {
    Taken taken;
    for (const Transaction& tx : list) {
        const std::string* id = checks.id(tx);
        taken.ids.push_back(id != nullptr ? std::optional(*id) : std::nullopt);
        const WitnessVerdict* verdict = checks.verdict(tx, 0);
        taken.verdicts.push_back(verdict != nullptr ? std::optional(*verdict) : std::nullopt);
    }
    return taken;
}

void expectSame(const Taken& got, const Taken& serial) {
    EXPECT_EQ(got.ids, serial.ids);
    ASSERT_EQ(got.verdicts.size(), serial.verdicts.size());
    for (size_t t = 0; t < got.verdicts.size(); ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(got.verdicts[t].has_value(), serial.verdicts[t].has_value());
        if (!got.verdicts[t]) continue;
        EXPECT_EQ(got.verdicts[t]->ecdsaValid, serial.verdicts[t]->ecdsaValid);
        EXPECT_EQ(got.verdicts[t]->ecdsaReport, serial.verdicts[t]->ecdsaReport);
        EXPECT_EQ(got.verdicts[t]->pqValid, serial.verdicts[t]->pqValid);
        EXPECT_EQ(got.verdicts[t]->pqReport, serial.verdicts[t]->pqReport);
    }
}

TEST(TransactionChecksTaker, MakesTheQueuedChecksWhileTheOnlyWorkerIsBusyWithTheOneItNeeds) {
    (void)hold();
    const std::vector<Transaction>& list = spends();
    Taken serial;
    {
        SignatureCheckPool none(0);
        TransactionChecks checks(none, list);
        serial = takeAll(checks, list);
    }
    ASSERT_TRUE(serial.verdicts[1].has_value());
    ASSERT_FALSE(serial.verdicts[1]->pqValid) << "the spoiled signature is refused";

    SignatureCheckPool pool(1);
    pool.post([] { holdAtNextAllocation = true; });
    TransactionChecks checks(pool, list);
    {
        // The worker has claimed the first check (the first id) and is held inside it.
        Hold& h = hold();
        std::unique_lock lock(h.mutex);
        h.changed.wait(lock, [&] { return h.holding || h.released; });
    }
    releaseOnAllocation = true;
    const Taken taken = takeAll(checks, list);
    releaseOnAllocation = false;

    {
        const std::lock_guard lock(hold().mutex);
        EXPECT_TRUE(hold().releasedByTaker)
            << "the taker slept behind the busy worker while checks of its list were still queued";
    }
    expectSame(taken, serial);
}

}  // namespace
