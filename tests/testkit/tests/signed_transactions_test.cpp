// The test kit's signed transactions made from several threads at once, as a
// benchmark or test that needs many spends would make them: every one must
// verify, and the standard streams the kit silences while it signs must be
// the program's own again once the threads are joined.
#include "testkit/SignedTransactions.h"

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wallet/Wallet.h"

namespace {

using orvane::testkit::coinOf;
using orvane::testkit::signSpend;

// Both signatures of every witness against the transaction's signing hashes.
void expectSigned(const Transaction& tx) {
    EXPECT_EQ(tx.id, tx.calculateId());
    for (size_t i = 0; i < tx.witnesses.size(); ++i) {
        const TransactionWitness& witness = tx.witnesses[i];
        const std::string signingHash = tx.serializeForSigning(static_cast<int>(i));
        std::string ecdsaKey;
        std::vector<uint8_t> pqKey;
        ASSERT_TRUE(Wallet::splitHybridPublicKey(witness.hybridPublicKey, ecdsaKey, pqKey));
        EXPECT_TRUE(Wallet::verifySignature(signingHash, witness.ecdsaSignature, witness.hybridPublicKey));
        EXPECT_TRUE(Wallet::verifySignaturePQ(signingHash, witness.pqSignature, pqKey));
    }
}

TEST(SignedTransactions, ThreadsSigningAtOnceEachGetValidSpendsAndLeaveTheStreamsAlone) {
    constexpr int kThreads = 4;
    constexpr int kSpendsPerThread = 2;
    // Compared as addresses: gtest would print a stream buffer by reading it.
    const void* const out = std::cout.rdbuf();
    const void* const err = std::cerr.rdbuf();

    std::vector<Transaction> made(kThreads * kSpendsPerThread);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&made, t] {
                for (int i = 0; i < kSpendsPerThread; ++i) {
                    const int n = t * kSpendsPerThread + i;
                    // Two signers on odd spends: one witness each.
                    std::vector<orvane::testkit::Coin> coins = {coinOf(t % 3, 'a', n, 5000000, 10)};
                    if (n % 2 == 1) coins.push_back(coinOf((t + 1) % 3, 'b', n, 3000000, 10));
                    made[n] = signSpend({.coins = coins,
                                         .outputs = {{orvane::testkit::addressOf(2), 1000000}},
                                         .message = "thread " + std::to_string(n)});
                }
            });
        }
    }

    EXPECT_EQ(static_cast<const void*>(std::cout.rdbuf()), out);
    EXPECT_EQ(static_cast<const void*>(std::cerr.rdbuf()), err);
    for (const Transaction& tx : made) {
        SCOPED_TRACE(tx.message);
        EXPECT_EQ(tx.witnesses.size(), tx.message.back() % 2 == 1 ? 2u : 1u);
        expectSigned(tx);
    }
}

}  // namespace
