// The header check on its own, without sockets: the fields it reads from a
// proof-of-work header, the window of timestamps it keeps over a chain that
// crosses two retargets, and the parallel re-check of proof-of-work hashes
// (under the seam) with the number of threads it starts.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/light_wallet/LightHeaderChain.h"
#include "support/StderrCapture.h"
#include "support/light_header_chains.h"
#include "testkit/ClockSeam.h"
#include "testkit/RetargetRule.h"

namespace {

namespace wire = orvane::net;

constexpr int64_t kClockAfterChain = ChainIdentity::GENESIS_TIMESTAMP + 400 * 86400;

std::vector<wire::LightPowCheck> checksOf(const std::vector<Block>& blocks, size_t from, size_t count) {
    std::vector<wire::LightPowCheck> checks;
    for (size_t i = from; i < from + count; ++i) {
        checks.push_back({blocks[i].buildPowHeader(), blocks[i].bits, blocks[i].nonce, blocks[i].hash});
    }
    return checks;
}

TEST(LightHeaderChecks, ReadsTheFieldsOfAProofOfWorkHeader) {
    const Block& block = orvane::test::seamHeaderChain(20)[17];
    const wire::PowHeaderFields fields = wire::readPowHeader(block.buildPowHeader());
    EXPECT_EQ(fields.domain, std::string_view("ORVPOW1\0", 8));
    EXPECT_EQ(fields.version, 1);
    EXPECT_EQ(fields.height, 17);
    EXPECT_EQ(fields.previousHash, block.previousHash);
    EXPECT_EQ(fields.stateRoot, block.stateRoot);
    EXPECT_EQ(fields.timestamp, block.timestamp);
    EXPECT_EQ(fields.bits, block.bits);
    EXPECT_EQ(fields.vramMB, block.vramMB);
    EXPECT_EQ(fields.ramWalkSteps, block.ramWalkSteps);

    std::vector<uint8_t> header = block.buildPowHeader();
    header.push_back(0);
    EXPECT_THROW((void)wire::readPowHeader(header), std::runtime_error);
    header.resize(163);
    EXPECT_THROW((void)wire::readPowHeader(header), std::runtime_error);
}

// The median and the retarget reach 2026 heights below the header checked;
// over 4100 headers the check keeps exactly that window, not every header.
TEST(LightHeaderChecks, KeepsTheLast2027TimestampsOverALongChain) {
    constexpr int kLength = 4100;
    const std::vector<Block>& chain = orvane::test::seamHeaderChain(kLength);
    const wire::LocalHeaderSource local{
        [&](int32_t h) -> std::optional<int64_t> {
            if (h != 0) return std::nullopt;  // the local chain holds the genesis block alone
            return chain[0].timestamp;
        },
        [&] { return chain[0]; }};
    wire::LightChainStart start{1, chain[0].hash, chain[0].bits, 0};
    wire::LightHeaderChain check(start, kLength, chain[kLength].stateRoot, local);
    const orvane::testkit::ScopedChainTime clock(kClockAfterChain);
    const orvane::test::StderrCapture quiet;  // a line for every hash at or below its target
    bool accepted = true;
    while (accepted && check.next() <= kLength) {
        const auto count = static_cast<uint32_t>(std::min(kLength - check.next() + 1, 512));
        accepted = check.acceptHeaders(orvane::test::headersPayload(chain, check.next(), count), count) &&
                   check.recheckQueued();
    }
    ASSERT_TRUE(accepted) << "stopped at " << check.next();
    EXPECT_TRUE(check.endsAt(chain[kLength]));
    ASSERT_EQ(check.timestamps().size(), 2027u);
    EXPECT_EQ(check.timestamps().begin()->first, kLength - 2026);
    EXPECT_EQ(check.timestamps().rbegin()->first, kLength);
    // A median inside the window still reads; one below it falls to the
    // local chain, which does not hold those heights.
    EXPECT_EQ(check.medianTimePastAt(kLength - 2016), orvane::testkit::medianTimePast(chain, kLength - 2016));
    EXPECT_EQ(check.medianTimePastAt(100), 0);
}

TEST(LightHeaderChecks, ParallelRecheckFailsOnAnyMismatch) {
    const std::vector<Block>& chain = orvane::test::seamHeaderChain(40);
    const std::vector<wire::LightPowCheck> good = checksOf(chain, 1, 40);
    for (const unsigned threads : {1U, 3U, 8U}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(wire::verifyPowParallelOn(good, threads));
        for (const size_t wrong : {size_t{0}, size_t{17}, good.size() - 1}) {
            std::vector<wire::LightPowCheck> checks = good;
            checks[wrong].hashHex[63] = checks[wrong].hashHex[63] == '0' ? '1' : '0';
            EXPECT_FALSE(wire::verifyPowParallelOn(checks, threads)) << "entry " << wrong;
        }
        std::vector<wire::LightPowCheck> throwing = good;
        throwing[5].header.clear();  // the verifier refuses an empty header
        EXPECT_FALSE(wire::verifyPowParallelOn(throwing, threads));
    }
    EXPECT_TRUE(wire::verifyPowParallel(good));
    EXPECT_FALSE(wire::verifyPowParallel({}));
}

TEST(LightHeaderChecks, RecheckThreadsAreTheSpareCoresUpToEightAndTheQueue) {
    const struct {
        unsigned cores;
        size_t queue;
        unsigned threads;
    } cases[] = {
        {16, 512, 8}, {16, 3, 3}, {0, 512, 1}, {1, 512, 1}, {2, 512, 1},
        {3, 512, 2},  {9, 512, 8}, {8, 512, 7}, {4, 1, 1},  {4, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire::lightPowThreadCount(c.cores, c.queue), c.threads) << c.cores << " cores, " << c.queue;
    }
}

}  // namespace
