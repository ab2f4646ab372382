// The snapshot's size limit at full size: a snapshot of exactly 268435456
// bytes (about three million entries) is written and read; one byte more is
// refused by both sides. Labelled slow: it holds two such sets in memory.
#include <string>

#include <gtest/gtest.h>

#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSnapshot.h"
#include "crypto/endian.h"
#include "support/test_data.h"

namespace {

constexpr uint32_t kAnchorHeight = 100;
const std::string kAnchorHash(64, 'e');

// Entries in map order (fixed-width ids), 91 bytes each but for the first
// two, whose 9-character owners make the whole snapshot exactly the limit.
UTXOSet setAtTheLimit() {
    constexpr size_t kEntries = 2949840;  // 78 + 2949840 x 91 - 2 x 31 = 268435456
    UTXOSet set;
    for (size_t i = 0; i < kEntries; ++i) {
        std::string txid(64, '0');
        const std::string digits = std::to_string(i);
        txid.replace(txid.size() - digits.size(), digits.size(), digits);
        set.emplace_hint(set.end(), UTXOPointer{txid, 0},
                         UTXOInfo{1, std::string(i < 2 ? 9 : 40, 'a'), static_cast<int32_t>(i % kAnchorHeight),
                                  false, false});
    }
    return set;
}

TEST(UtxoSnapshotLimit, ExactlyTheLimitPassesBothWaysAndOneByteMoreNeither) {
    UTXOSet set = setAtTheLimit();
    const std::string snapshot =
        UtxoSnapshot::encode(kAnchorHeight, kAnchorHash, UtxoRoot::calculateUtxoRoot(set), set);
    ASSERT_EQ(snapshot.size(), UtxoSnapshot::MAX_SNAPSHOT_SIZE);
    {
        UTXOSet read;
        UtxoSnapshot::Header header;
        ASSERT_TRUE(UtxoSnapshot::decode(snapshot, read, header));
        EXPECT_EQ(read, set);
    }

    // One more owner character in the first entry, which comes first in the bytes too.
    set.begin()->second.owner += 'a';
    const std::string root = UtxoRoot::calculateUtxoRoot(set);
    EXPECT_EQ(orvane::test::errorOf([&] { (void)UtxoSnapshot::encode(kAnchorHeight, kAnchorHash, root, set); }),
              "UTXO snapshot exceeds protocol limit");

    constexpr size_t kOwnerLengthAt = UtxoSnapshot::HEADER_SIZE + 44;
    std::string longer = snapshot;
    longer.insert(kOwnerLengthAt + 2, "a");
    orvane::endian::storeBE<uint16_t>(&longer[kOwnerLengthAt], 10);
    const auto rootBytes = orvane::test::unhex(root);
    longer.replace(42, 32, std::string(rootBytes.begin(), rootBytes.end()));
    ASSERT_EQ(longer.size(), UtxoSnapshot::MAX_SNAPSHOT_SIZE + 1);
    UTXOSet read;
    UtxoSnapshot::Header header;
    EXPECT_FALSE(UtxoSnapshot::decode(longer, read, header));
    EXPECT_TRUE(read.empty());
}

}  // namespace
