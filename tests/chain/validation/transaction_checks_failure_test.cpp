// A check that throws while it is made (memory running out inside a witness
// check) on the validating thread and on a pool worker: whichever allocation
// of the checking thread fails, the checks' owner can still be destroyed
// (the walk is not held for ever under the chain locks), the exception
// reaches the one who takes the verdict, and the worker lives on to make
// the next checks. This program replaces the global operator new with one
// that can fail the k-th allocation of a chosen thread.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "chain/SignatureCheckPool.h"
#include "chain/validation/TransactionChecks.h"
#include "testkit/SignedTransactions.h"
#include "wallet/Wallet.h"

namespace {

// Allocations this thread still makes before the one that fails; -1 when
// none is set to fail.
thread_local long allocationsBeforeFailure = -1;
// Allocations this thread made since failAllocation was last called.
thread_local long allocationsSeen = 0;

// Fails allocation `k` (counting from 0) of the calling thread.
void failAllocation(long k) {
    allocationsBeforeFailure = k;
    allocationsSeen = 0;
}

// Fails nothing from here on; the allocations made since failAllocation.
long failNoAllocation() {
    allocationsBeforeFailure = -1;
    return allocationsSeen;
}

}  // namespace

void* operator new(std::size_t size) {
    if (allocationsBeforeFailure >= 0) {
        ++allocationsSeen;
        if (allocationsBeforeFailure-- == 0) throw std::bad_alloc();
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

constexpr int64_t kSpendTime = 1789328322;
constexpr int64_t kCoinAmount = 1000000000;
constexpr int64_t kFee = 4000000;

// One spend whose ECDSA key is not a point of the curve: its check writes a
// report, so memory is asked for after the verification too, where nothing
// inside the verification catches its failure.
const std::vector<Transaction>& spendWithBadSignature() {
    static const std::vector<Transaction> list = [] {
        orvane::testkit::Coin coin = orvane::testkit::coinOf(0, 'a', 0, kCoinAmount, 0);
        coin.info.isChange = true;
        Transaction tx = orvane::testkit::signSpend({.coins = {coin},
                                                     .outputs = {{kCoinAmount - kFee, orvane::testkit::addressOf(2)}},
                                                     .timestamp = kSpendTime,
                                                     .message = {}});
        std::string& key = tx.witnesses[0].hybridPublicKey;
        constexpr const char* kDigits = "0123456789abcdef";
        for (unsigned x = 1; x < 256; ++x) {  // about half of all x are off the curve
            key.replace(2, 64, std::string(62, '0') + kDigits[x >> 4] + kDigits[x & 15]);
            std::ostringstream report;
            if (!Wallet::verifySignature("m", tx.witnesses[0].ecdsaSignature, key, report) &&
                report.str().find("Failed to create EVP_PKEY") != std::string::npos) {
                break;
            }
        }
        orvane::testkit::refreshId(tx);
        return std::vector<Transaction>{tx};
    }();
    return list;
}

struct Attempt {
    long allocations = 0;  // made by the checking thread while it counted
    bool threw = false;    // std::bad_alloc reached the taker
    std::optional<WitnessVerdict> verdict;
};

// Takes the id and the witness verdict of the spend, with allocation `k` of
// the thread that makes the checks failing: the caller's own thread with a
// pool of no workers, else the pool's single worker, which then makes every
// check before the taking starts. Returning at all means the checks' owner
// was destroyed.
Attempt attempt(SignatureCheckPool& pool, long k) {
    const std::vector<Transaction>& list = spendWithBadSignature();
    const bool onWorker = pool.workerCount() > 0;
    Attempt result;
    const WitnessVerdict* verdict = nullptr;
    {
        if (onWorker) pool.post([k] { failAllocation(k); });
        TransactionChecks checks(pool, list);
        if (onWorker) {
            std::promise<long> seen;
            pool.post([&seen] { seen.set_value(failNoAllocation()); });
            result.allocations = seen.get_future().get();
        } else {
            failAllocation(k);
        }
        try {
            (void)checks.id(list[0]);
            verdict = checks.verdict(list[0], 0);
        } catch (const std::bad_alloc&) {
            result.threw = true;
        } catch (...) {
            ADD_FAILURE() << "something other than the check's own exception was thrown";
        }
        if (!onWorker) result.allocations = failNoAllocation();
        if (verdict != nullptr) result.verdict = *verdict;
    }
    return result;
}

TEST(TransactionChecksThatThrow, FinishHandTheirExceptionToTheTakerAndLeaveTheWorkerServing) {
    for (const unsigned workers : {0U, 1U}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        SignatureCheckPool pool(workers);

        const Attempt whole = attempt(pool, LONG_MAX);
        ASSERT_FALSE(whole.threw);
        ASSERT_TRUE(whole.verdict.has_value());
        EXPECT_FALSE(whole.verdict->ecdsaValid);
        ASSERT_FALSE(whole.verdict->ecdsaReport.empty());
        ASSERT_GT(whole.allocations, 0);

        long reachedTaker = 0;
        for (long k = 0; k < whole.allocations; ++k) {
            if (attempt(pool, k).threw) ++reachedTaker;
        }
        EXPECT_GT(reachedTaker, 0) << "no failed allocation inside a check reached the taker";

        // The same checks once more, with nothing failing: the same verdict,
        // made (with workers) by the worker that saw every failure above.
        const Attempt again = attempt(pool, LONG_MAX);
        ASSERT_TRUE(again.verdict.has_value());
        EXPECT_EQ(again.verdict->ecdsaValid, whole.verdict->ecdsaValid);
        EXPECT_EQ(again.verdict->ecdsaReport, whole.verdict->ecdsaReport);
    }
}

TEST(SignatureCheckPoolWorker, OutlivesATaskThatThrows) {
    SignatureCheckPool pool(1);
    pool.post([] { throw std::runtime_error("a task that fails"); });
    std::promise<void> served;
    pool.post([&served] { served.set_value(); });
    served.get_future().get();
}

}  // namespace
