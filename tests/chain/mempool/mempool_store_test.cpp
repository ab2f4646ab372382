// The persisted mempool: its stored bytes, the reload that reads them as
// hostile and judges every transaction again, the cleaning after a block and
// the readmission after a recovery.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "chain/mempool/MempoolRecord.h"
#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "common/ByteIO.h"
#include "support/node_fixture.h"
#include "testkit/ClockSeam.h"
#include "testkit/SignedTransactions.h"

namespace {

using MempoolRecord::Fault;
using orvane::test::stderrOf;
using orvane::testkit::addressOf;
using orvane::testkit::Coin;
using orvane::testkit::coinOf;
using orvane::testkit::FaultControl;
using orvane::testkit::ScopedChainTime;
using orvane::testkit::signSpend;
using orvane::testkit::SpendPlan;
using orvane::testkit::StoreCall;
using orvane::testkit::viewOf;

// ---- The stored bytes -------------------------------------------------------

std::string le32(uint32_t value) {
    // Bytes are taken out by shifting, lowest first, so the result does not depend on the host's
    // byte order: 300 is 0x12c and becomes 2c 01 00 00.
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

// Reads a whole value; the first fault, or None.
Fault readAll(std::string_view value, std::vector<std::string>* bodies = nullptr) {
    // The reader is driven in a fixed order: the count first, since count() bounds the loop, then
    // the records, then finish(), which is where leftover bytes show up.
    MempoolRecord::Reader reader(value);
    if (const Fault fault = reader.readCount(); fault != Fault::None) return fault;
    // Running total of body bytes, without the length prefixes. readRecord gets it before each
    // record and weighs the next length against the byte budget.
    uint64_t kept = 0;
    for (uint32_t i = 0; i < reader.count(); ++i) {
        std::string_view body;
        if (const Fault fault = reader.readRecord(kept, body); fault != Fault::None) return fault;
        kept += body.size();
        // The body is a view, so it is copied into a string that stays valid after the stored
        // value is gone.
        if (bodies != nullptr) bodies->emplace_back(body);
    }
    return reader.finish();
}

TEST(MempoolRecordTest, CountLengthsAndBodiesAreLittleEndianAndRoundTrip) {
    // An empty mempool still has its count, so it is four zero bytes and not an empty value.
    EXPECT_EQ(MempoolRecord::encode({}), std::string(4, '\0'));

    const std::string body(300, 'x');
    const std::string one = MempoolRecord::encode({body});
    // 300 is 0x012c, hence 2c 01 00 00 after the count of 1. The explicit size of 8 is needed
    // because the literal holds zero bytes, and the string would otherwise end at the first of
    // them.
    EXPECT_EQ(one.substr(0, 8), std::string("\x01\x00\x00\x00\x2c\x01\x00\x00", 8));
    EXPECT_EQ(one.substr(8), body);

    // 70000 is 0x11170 and needs a third length byte, so a length kept in 16 bits would not
    // survive the round trip.
    const std::vector<std::string> records = {"a", std::string(70000, 'b'), "cc"};
    std::vector<std::string> back;
    EXPECT_EQ(readAll(MempoolRecord::encode(records), &back), Fault::None);
    EXPECT_EQ(back, records);
}

TEST(MempoolRecordTest, EveryTruncationIsRefused) {
    const std::string value = MempoolRecord::encode({"first", "second"});
    // count 0-3, length 4-7, "first" 8-12, length 13-16, "second" 17-22
    for (size_t cut = 0; cut < value.size(); ++cut) {
        // The fault names the field that was being read when the bytes ran out. A cut at 13 leaves
        // "first" whole and nothing of the second length, so it is NoLength; a cut at 8 has the
        // first length but no body, so it is NoData. A cut at 0 lacks even the count.
        const Fault expected = cut < 4                  ? Fault::NoCount
                               : cut < 8 || (cut >= 13 && cut < 17) ? Fault::NoLength
                                                                    : Fault::NoData;
        EXPECT_EQ(readAll(std::string_view(value).substr(0, cut)), expected) << "cut at " << cut;
    }
}

TEST(MempoolRecordTest, CountsLengthsAndBudgetAreCheckedAtTheirLimits) {
    struct Case {
        const char* name;
        std::string value;
        uint64_t kept;  // bytes already kept before the first record
        Fault expected;
    };
    const std::string maxBody(MempoolRecord::kMaxRecordBytes, 'm');
    // 5000 one-byte records: the highest count that is accepted, with bodies far below the budget,
    // so the count limit is tested alone.
    std::string fiveThousand = le32(5000);
    for (int i = 0; i < 5000; ++i) fiveThousand += le32(1) + "z";
    // The limits are tested in pairs, the last accepted value beside the first refused one. With
    // kByteBudget - 5 bytes already kept, a 5-byte record lands exactly on the budget and passes,
    // while a 6-byte record goes one over and is refused.
    const Case cases[] = {
        {"count 5000", fiveThousand, 0, Fault::None},
        {"count 5001", le32(5001), 0, Fault::CountTooLarge},
        {"length 0", le32(1) + le32(0), 0, Fault::BadLength},
        {"length above the maximum", le32(1) + le32(MempoolRecord::kMaxRecordBytes + 1), 0, Fault::BadLength},
        {"length at the maximum", le32(1) + le32(MempoolRecord::kMaxRecordBytes) + maxBody, 0, Fault::None},
        {"record fills the budget", le32(1) + le32(5) + "12345", MempoolRecord::kByteBudget - 5, Fault::None},
        {"record passes the budget", le32(1) + le32(6) + "123456", MempoolRecord::kByteBudget - 5,
         Fault::OverBudget},
        {"budget already spent", le32(1) + le32(1) + "1", MempoolRecord::kByteBudget, Fault::OverBudget},
        {"byte after the last record", le32(1) + le32(1) + "1" + "!", 0, Fault::TrailingBytes},
        {"record announced but absent", le32(2) + le32(1) + "1", 0, Fault::NoLength},
    };
    for (const Case& c : cases) {
        // The same walk as readAll, written out because the running total has to start at c.kept.
        // That reaches the budget's edge with a few bytes instead of a value as large as the
        // budget.
        MempoolRecord::Reader reader(c.value);
        Fault fault = reader.readCount();
        uint64_t kept = c.kept;
        for (uint32_t i = 0; fault == Fault::None && i < reader.count(); ++i) {
            std::string_view body;
            fault = reader.readRecord(kept, body);
            // After a fault this sum no longer matters, as the loop condition ends the walk before
            // the total is used again.
            kept += body.size();
        }
        if (fault == Fault::None) fault = reader.finish();
        EXPECT_EQ(fault, c.expected) << c.name;
    }
}

TEST(MempoolRecordTest, TheWholeValueMayBeExactlyItsLimit) {
    // 5000 records whose bodies add up to the byte budget.
    constexpr uint64_t kBodyBytes = MempoolRecord::kByteBudget;
    // Integer division rounds down, so 5000 records of this size may fall short of the budget by
    // up to 4999 bytes.
    constexpr uint32_t kSmall = kBodyBytes / 5000;
    std::vector<std::string> records(4999, std::string(kSmall, 's'));
    // The last record takes whatever the 4999 equal ones leave, which makes the bodies add up to
    // the budget exactly, whether or not it divides by 5000.
    records.emplace_back(kBodyBytes - uint64_t{4999} * kSmall, 'l');
    std::string value = MempoolRecord::encode(records);
    // The limit therefore equals the budget plus 4 bytes of count and 5000 lengths of 4 bytes,
    // 20004 bytes of framing. If a limit changes without the others, this stops the test before
    // the reader is tried.
    ASSERT_EQ(value.size(), MempoolRecord::kMaxValueBytes);
    EXPECT_EQ(readAll(value), Fault::None);
    value.push_back('\0');
    // The extra byte is also a trailing byte, but the length of the whole value is the fault that
    // is reported.
    EXPECT_EQ(readAll(value), Fault::ValueTooLong);
}

TEST(MempoolRecordTest, TheEncoderRefusesWhatTheReaderWouldRefuse) {
    // 5001 records and an empty body are what the reader reports as CountTooLarge and BadLength.
    // The encoder throws on them, so such a value is not written and then refused at the next
    // load.
    EXPECT_THROW((void)MempoolRecord::encode(std::vector<std::string>(5001, "x")), std::length_error);
    EXPECT_THROW((void)MempoolRecord::encode({"ok", ""}), std::length_error);
}

// ---- The node's stored mempool -------------------------------------------------

constexpr int32_t kTip = 100;
constexpr int64_t kSigned = 1789400000;  // when the fixtures were signed
constexpr int64_t kNow = kSigned + 600;

// The position in the list becomes the output index. The fixtures depend on it: parent's change is
// output 1 because alice is listed second.
std::vector<TransactionOutput> pay(std::initializer_list<std::pair<size_t, int64_t>> to) {
    std::vector<TransactionOutput> outputs;
    for (const auto& [who, amount] : to) outputs.emplace_back(amount, addressOf(who));
    return outputs;
}

// Coins of identities 0 (alice) and 1 (bob) that are mature at the tip, and
// signed spends of them; made once, since signing is slow.
struct Pool {
    Coin alice1 = coinOf(0, '1', 0, 50000000, 10);
    Coin alice2 = coinOf(0, '2', 0, 50000000, 10);
    Coin bob = coinOf(1, '3', 0, 50000000, 10);
    Transaction parent;    // alice1 -> bob, change to alice (output 1)
    Transaction child;     // spends parent's change
    Transaction bobPays;   // bob -> alice, change to bob
    Transaction rival;     // alice1 again
    Transaction other;     // alice2
    Transaction old;       // alice2, signed more than a day before kSigned
    Transaction grandchildOfReceipt;  // spends bobPays' output to alice, not change

    // The order of the statements matters. A spend of an unconfirmed output names the id of the
    // transaction that made it, so parent must be signed before child, and bobPays before
    // grandchildOfReceipt.
    Pool() {
        parent = signSpend({{alice1}, pay({{1, 20000000}, {0, 20000000}}), kSigned, "parent"});
        // Output 1 of parent pays alice 20000000 out of her own coin, which makes it change. The
        // child pays out 15000000 of it and leaves 5000000 over.
        Coin change{{parent.id, 1}, {}, &orvane::testkit::fixtureWallet(0)};
        child = signSpend({{change}, pay({{2, 10000000}, {0, 5000000}}), kSigned, "child"});
        bobPays = signSpend({{bob}, pay({{0, 30000000}, {1, 10000000}}), kSigned, "bob"});
        // Spends the same coin as parent, so the two cannot both stand in one mempool or chain.
        rival = signSpend({{alice1}, pay({{2, 40000000}}), kSigned, "rival"});
        other = signSpend({{alice2}, pay({{2, 40000000}}), kSigned, "other"});
        // At kNow this one is 90000 + 600 = 90600 seconds old, past the 86400 that are allowed.
        old = signSpend({{alice2}, pay({{2, 30000000}}), kSigned - 90000, "old"});
        // Output 0 of bobPays goes to alice but was funded by bob, so for her it is a receipt and
        // not change.
        Coin receipt{{bobPays.id, 0}, {}, &orvane::testkit::fixtureWallet(0)};
        grandchildOfReceipt = signSpend({{receipt}, pay({{2, 20000000}}), kSigned, "receipt"});
    }
};

const Pool& pool() {
    // Built on the first call and shared by the tests after that. It is const, so a test that
    // needs a variant has to copy a transaction first.
    static const Pool made;
    return made;
}

std::string encodingOf(const Transaction& tx) {
    orvane::ByteWriter out;
    tx.serialize(out);
    // Built from pointer and size, so zero bytes inside the encoding are kept.
    return {reinterpret_cast<const char*>(out.bytes().data()), out.bytes().size()};
}

// Gives the expected stored value without going through the node, so the tests can compare what
// the node wrote with it and can also plant values of their own.
std::string valueOf(const std::vector<Transaction>& txs) {
    std::vector<std::string> encodings;
    for (const Transaction& tx : txs) encodings.push_back(encodingOf(tx));
    return MempoolRecord::encode(encodings);
}

std::vector<std::string> idsOf(const std::vector<Transaction>& txs) {
    std::vector<std::string> ids;
    for (const Transaction& tx : txs) ids.push_back(tx.id);
    return ids;
}

std::string removing(const Transaction& tx, const std::string& reason) {
    // The log shows the first 8 characters of the id. The newline is part of the expected text, so
    // a match also proves that the reason is complete.
    return "[INFO Node] Removing TX from mempool: " + tx.id.substr(0, 8) + "... (" + reason + ")\n";
}

class MempoolStoreTest : public orvane::test::NodeFixture {
protected:
    void SetUp() override {
        node = openNodeQuietly();
        // The tip is set by hand, without blocks behind it. blockHolding builds on the same index
        // and hash, so the values must change together.
        node->latestBlock.index = kTip;
        node->latestBlock.hash = std::string(64, 'a');
        const Pool& p = pool();
        // The confirmed state is just these three coins. Any other input must come from a
        // transaction that is itself in the mempool.
        node->utxoSet = viewOf({p.alice1, p.alice2, p.bob});
    }

    void storeValue(const std::string& value) {
        // A failed ASSERT returns from this helper and not from the calling test; the test is
        // marked as failed but runs on.
        ASSERT_TRUE(node->db->put(LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS, value).ok);
    }
    // Hides the fixture's storedValue, which takes a key. Tests that look at the store while no
    // node is open call that one by its qualified name.
    std::string storedValue() const {
        std::string value;
        const StoreStatus status = node->db->get(LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS, value);
        return status.ok ? value : "<missing>";
    }
    std::string reload() {
        // Loads into the running node, so whatever a test left in its memory is still there when
        // the load begins.
        return stderrOf([&] { node->loadPendingTransactions(); });
    }
    // Counts encodings without framing, as the node's own tally does. For three transactions the
    // stored value is 4 + 3 * 4 = 16 bytes longer than this sum.
    uint64_t bytesOf(const std::vector<Transaction>& txs) const {
        uint64_t total = 0;
        for (const Transaction& tx : txs) total += encodingOf(tx).size();
        return total;
    }

    // Declared before node and so destroyed after it: the shutdown, which stores the mempool,
    // still runs under the fixed time.
    const ScopedChainTime clock{kNow};
    std::unique_ptr<Node> node;
};

TEST_F(MempoolStoreTest, AFullMempoolSurvivesStoreAndReload) {
    const Pool& p = pool();
    const std::vector<Transaction> mempool = {p.parent, p.child, p.bobPays};
    node->pendingTransactions = mempool;
    EXPECT_EQ(stderrOf([&] { node->savePendingTransactions(); }),
              "[DEBUG Node] Saved 3 pending transactions to persistent mempool (binary format).\n");
    EXPECT_EQ(storedValue(), valueOf(mempool));
    // The test filled pendingTransactions directly and never touched the tally, so saving must
    // have brought it up to date.
    EXPECT_EQ(node->pendingTransactionBytes, bytesOf(mempool));

    node->pendingTransactions.clear();
    node->pendingTransactionBytes = 0;
    // A leftover marker that the reload has to clear; otherwise an entry from before the load
    // would count as still being relayed.
    node->deferredRelayInFlight.insert("stale");
    const uint64_t generation = node->deferredRelayGeneration;
    const uint64_t putsBefore = control->calls(StoreCall::Put);
    const std::string log = reload();

    EXPECT_EQ(idsOf(node->pendingTransactions), idsOf(mempool));
    EXPECT_EQ(node->pendingTransactions, mempool);
    EXPECT_EQ(node->pendingTransactionBytes, bytesOf(mempool));
    const std::vector<std::string> idList = idsOf(mempool);
    const std::unordered_set<std::string> ids(idList.begin(), idList.end());
    EXPECT_EQ(node->deferredRelayQueue, ids) << "the whole reloaded mempool is relayed again";
    EXPECT_EQ(node->deferredRelayFamily, ids);
    EXPECT_TRUE(node->deferredRelayInFlight.empty());
    // The reload counts as one new generation, however many transactions it queued.
    EXPECT_EQ(node->deferredRelayGeneration, generation + 1);
    EXPECT_NE(log.find("[INFO Node] Loaded 3/3 pending transactions from persistent mempool.\n"), std::string::npos);
    EXPECT_EQ(log.find("Removing TX"), std::string::npos);
    EXPECT_EQ(control->calls(StoreCall::Put), putsBefore) << "nothing dropped, nothing rewritten";
}

TEST_F(MempoolStoreTest, AnEmptyMempoolIsFourZeroBytesAndReloadsWithoutRevalidation) {
    node->savePendingTransactions();
    EXPECT_EQ(storedValue(), std::string(4, '\0'));
    const uint64_t generation = node->deferredRelayGeneration;
    EXPECT_NE(reload().find("[INFO Node] Loaded 0/0 pending transactions from persistent mempool.\n"),
              std::string::npos);
    EXPECT_TRUE(node->pendingTransactions.empty());
    // With nothing loaded there is nothing to relay, so the generation stays as it was.
    EXPECT_EQ(node->deferredRelayGeneration, generation);
}

TEST_F(MempoolStoreTest, NoStoredValueStartsEmpty) {
    // Put in memory but not in the store, to show that a missing record empties the mempool
    // instead of leaving the old content.
    node->pendingTransactions = {pool().parent};
    const std::string log = reload();
    EXPECT_NE(log.find("[DEBUG loadPendingTransactions] LevelDB status: NotFound"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO Node] No persistent mempool found. Starting with empty mempool.\n"), std::string::npos);
    EXPECT_TRUE(node->pendingTransactions.empty());
}

TEST_F(MempoolStoreTest, TransactionsThatNoLongerHoldAreDroppedWithOneLineEach) {
    const Pool& p = pool();
    // The index entry holds the block number as text, and the log line repeats it.
    ASSERT_TRUE(node->db->put(StoreKeys::txIndex(p.other.id), "17").ok);
    node->utxoSet.erase(p.bob.outpoint);  // bobPays' coin was spent meanwhile
    // Stored order decides between rivals. The first parent is kept, so its copy is a duplicate
    // and rival finds alice1 taken. The child stays because parent, whose change it spends, comes
    // before it and is kept. Five of the seven go.
    storeValue(valueOf({p.parent, p.parent, p.other, p.rival, p.old, p.child, p.bobPays}));

    const std::string log = reload();
    EXPECT_EQ(idsOf(node->pendingTransactions), idsOf({p.parent, p.child}));
    const std::string lines[] = {removing(p.parent, "duplicate transaction id"),
                                 removing(p.other, "already mined in block 17"),
                                 removing(p.rival, "conflicts with another persisted transaction"),
                                 removing(p.old, "expired"),
                                 removing(p.bobPays, "input is absent or is an unconfirmed receipt"),
                                 "[INFO Node] Cleaned mempool: 2/7 transactions kept.\n"};
    size_t at = 0;
    for (const std::string& line : lines) {
        // Each search starts at the previous match, so the lines must appear in the stored order.
        // The ASSERT is needed because a failed search leaves no position to go on from.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "in order in\n" << log;
    }
    EXPECT_EQ(log.find("Removing TX from mempool: " + p.child.id.substr(0, 8)), std::string::npos);
    EXPECT_EQ(storedValue(), valueOf({p.parent, p.child})) << "the cleaned mempool is stored again";
}

TEST_F(MempoolStoreTest, AMempoolOutputThatIsNotChangeCannotBeSpentOnReload) {
    const Pool& p = pool();
    // The transaction that made the output is present and kept, so the refusal can only come from
    // the output being a receipt. The child in the test above spends change in the same position
    // and stays.
    storeValue(valueOf({p.bobPays, p.grandchildOfReceipt}));
    const std::string log = reload();
    EXPECT_EQ(idsOf(node->pendingTransactions), idsOf({p.bobPays}));
    EXPECT_NE(log.find(removing(p.grandchildOfReceipt, "input is absent or is an unconfirmed receipt")),
              std::string::npos);
}

TEST_F(MempoolStoreTest, ATransactionExactlyADayOldStays) {
    const Pool& p = pool();
    for (const auto& [age, kept] : {std::pair{86400, true}, std::pair{86401, false}}) {
        // Replaces the fixture's time for one pass. An age of 86400 seconds still holds, and 86401
        // is the first that does not.
        const ScopedChainTime later(p.parent.timestamp + age);
        storeValue(valueOf({p.parent}));
        const std::string log = reload();
        EXPECT_EQ(node->pendingTransactions.size(), kept ? 1u : 0u) << age;
        // Checks both directions: the line is there when the transaction goes and absent when it
        // stays.
        EXPECT_EQ(log.find(removing(p.parent, "expired")) != std::string::npos, !kept) << age;
    }
}

TEST_F(MempoolStoreTest, ADamagedStoredMempoolIsRefusedCleanly) {
    const Pool& p = pool();
    const std::string first = encodingOf(p.parent);
    const std::string second = encodingOf(p.bobPays);
    const std::string good = valueOf({p.parent, p.bobPays});
    // Offset of the second record's length: 4 bytes of count, 4 of the first length, then the
    // first body.
    const size_t secondLength = 8 + first.size();
    // The first hex digit of the first record's id with its lowest bit
    // flipped: still a digit, so the record decodes under another id.
    size_t digit = 10;
    while (!(good[digit] >= '0' && good[digit] <= '9')) ++digit;
    std::string flippedId = good;
    flippedId[digit] ^= 0x01;
    // The length includes the extra "!", so the framing is sound and the second record would still
    // be found. The fault appears only when the transaction is decoded and does not use up its
    // bytes.
    std::string longRecord = le32(2) + le32(first.size() + 1) + first + "!" + le32(second.size()) + second;

    struct Case {
        const char* name;
        std::string value;
        std::string line;
        size_t kept;
    };
    // Two outcomes are told apart. Broken framing or a record that does not decode discards the
    // whole mempool, even when the first record was readable, so 0 are kept. A record that decodes
    // but fails validation is skipped alone, so 1 is kept. In the flipped length, offset 3 is the
    // highest byte, so the bit adds 0x80000000 to the size.
    const Case cases[] = {
        {"count cut short", good.substr(0, 3),
         "[WARN Node] Failed to read transaction count from mempool. Starting with empty mempool.\n", 0},
        {"count above the maximum", le32(5001) + good.substr(4),
         "[WARN Node] Transaction count exceeds maximum: 5001. Starting with empty mempool.\n", 0},
        {"length cut short", good.substr(0, secondLength + 2),
         "[WARN Node] Failed to read transaction size for tx 1. Discarding corrupt persisted mempool.\n", 0},
        {"length of zero", le32(1) + le32(0),
         "[WARN Node] Invalid transaction size: 0 (Max: 10485760). Discarding corrupt persisted mempool.\n", 0},
        {"high bit of a length flipped",
         good.substr(0, secondLength + 3) + static_cast<char>(good[secondLength + 3] ^ 0x80) +
             good.substr(secondLength + 4),
         "[WARN Node] Invalid transaction size: " + std::to_string(second.size() + 0x80000000u) +
             " (Max: 10485760). Discarding corrupt persisted mempool.\n",
         0},
        {"body cut short", good.substr(0, good.size() - 1),
         "[WARN Node] Failed to read transaction data for tx 1. Discarding corrupt persisted mempool.\n", 0},
        {"a byte too many in a record", longRecord,
         "[ERROR Node] [X] Failed to deserialize transaction 0 from mempool: Trailing bytes in persisted "
         "transaction\n",
         0},
        {"a byte after the last record", good + "!",
         "[WARN Node] Persisted mempool has trailing bytes. Discarding it.\n", 0},
        {"an id bit flipped", flippedId,
         "[WARN Node] [X] Skipped invalid transaction from persistent mempool: " + flippedId.substr(10, 8) +
             "... (failed validation)\n",
         1},
    };
    for (const Case& c : cases) {
        // A transaction and a wrong tally are planted before each load, so a refused value that
        // left the old state in place would be noticed.
        node->pendingTransactions = {p.other};
        node->pendingTransactionBytes = 1;
        storeValue(c.value);
        const std::string log = reload();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(node->pendingTransactions.size(), c.kept) << c.name;
        EXPECT_EQ(node->pendingTransactionBytes, bytesOf(node->pendingTransactions)) << c.name;
    }
    // Looks at what the last case left in the node, so the flipped id must stay last in the table.
    EXPECT_EQ(node->pendingTransactions, std::vector<Transaction>{p.bobPays}) << "only the flipped record goes";
}

TEST_F(MempoolStoreTest, AFailedStoreLeavesTheOldValueAndTheMempool) {
    const Pool& p = pool();
    storeValue(valueOf({p.parent}));
    Transaction unencodable = p.other;
    // Changed after signing, on a copy. It stands second in its mempool, so the encoding fails
    // after bobPays has already been encoded, and still nothing may reach the store.
    unencodable.message = std::string(300, 'm');  // beyond the message limit
    struct Case {
        const char* name;
        std::vector<Transaction> mempool;
        bool failPut;
        std::string line;
    };
    const Case cases[] = {
        {"store refuses", {p.parent, p.bobPays}, true,
         "[ERROR Node] Failed to save persistent mempool: " + std::string(FaultControl::kInjectedFault) + "\n"},
        {"encoder refuses", {p.bobPays, unencodable}, false, "[ERROR Node] Exception while saving persistent mempool: "},
    };
    for (const Case& c : cases) {
        // Armed after storeValue has made its own Put, so the failure falls on the save under
        // test.
        if (c.failPut) control->failNth(StoreCall::Put, 1);
        node->pendingTransactions = c.mempool;
        const std::string log = stderrOf([&] { node->savePendingTransactions(); });
        // Compares the start of the log only, because the text of the encoder's exception follows
        // the prefix and is not fixed here.
        EXPECT_EQ(log.rfind(c.line, 0), 0u) << c.name << ": " << log;
        EXPECT_EQ(storedValue(), valueOf({p.parent})) << c.name;
        EXPECT_EQ(node->pendingTransactions, c.mempool) << c.name;
    }
}

// A read the store fails at start-up is no verdict on the pending payments:
// the start is refused with a line, as for a block it cannot read, and the
// stored record stays as it was, never replaced by a shorter mempool.
TEST_F(MempoolStoreTest, AnUnreadableStoredMempoolOrIndexEntryRefusesTheStartAndKeepsTheRecord) {
    const Pool& p = pool();
    struct Case {
        const char* name;
        std::string unreadable;
    };
    const Case cases[] = {
        {"the stored mempool", LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS},
        {"a pending transaction's index entry", StoreKeys::txIndex(p.bobPays.id)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case ends with a refused start and no node, so the second has to open one
        // again. What that start does to the mempool does not matter, since the next line sets it
        // afresh.
        if (!node) node = openNodeQuietly();
        node->pendingTransactions = {p.parent, p.bobPays};
        (void)stderrOf([&] { node.reset(); });
        // Closing the node stored the mempool; this copy is the reference for the comparison after
        // the refused start.
        const std::string record = NodeFixture::storedValue(LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS);
        ASSERT_EQ(record, valueOf({p.parent, p.bobPays}));

        control->failKey(StoreCall::Get, c.unreadable);
        std::string thrown;
        const std::string log = stderrOf([&] {
            try {
                // When openNode throws, the assignment does not happen and node stays null, which
                // is checked below.
                node = openNode();
            } catch (const std::exception& error) {
                thrown = error.what();
            }
        });
        EXPECT_EQ(node, nullptr) << log;
        EXPECT_NE(thrown.find("Store read failed at"), std::string::npos) << thrown;
        EXPECT_NE(log.find("[ERROR Node] Failed to load persistent mempool: "), std::string::npos) << log;
        // Must come before the read back: in the first case the fault sits on the very key that is
        // read next.
        control->clearFaults();
        EXPECT_EQ(NodeFixture::storedValue(LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS), record);
    }
}

TEST_F(MempoolStoreTest, TheStartUpReloadsTheStoredMempoolAndTheShutDownStoresIt) {
    const Pool& p = pool();
    node->pendingTransactions = {p.parent, p.bobPays};
    (void)stderrOf([&] { node.reset(); });
    EXPECT_EQ(NodeFixture::storedValue(LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS), valueOf({p.parent, p.bobPays}))
        << "stored at shut-down";

    // A fresh start has no UTXO for them on an empty chain: both go, one line each.
    const std::string log = stderrOf([&] { node = openNode(); });
    const size_t calling = log.find("[DEBUG Node] Calling loadPendingTransactions from constructor...\n");
    const size_t removed = log.find(removing(p.parent, "input is absent or is an unconfirmed receipt"));
    const size_t completed = log.find("[DEBUG Node] loadPendingTransactions completed. Loaded 0 transactions.\n");
    // npos is the largest value, so once completed is known to be found, the two comparisons prove
    // that the other lines were found too, and in this order.
    EXPECT_TRUE(calling < removed && removed < completed && completed != std::string::npos) << log;
    EXPECT_TRUE(node->pendingTransactions.empty());
}

// ---- Cleaning after a block ----------------------------------------------------

Block blockHolding(std::vector<Transaction> txs) {
    // Sits one above the tip, and the 64 'a' characters are the hash that SetUp gives the latest
    // block.
    Block block(kTip + 1, kNow, "", std::string(64, 'a'));
    block.transactions = std::move(txs);
    return block;
}

TEST_F(MempoolStoreTest, ABlockSpendingAMempoolInputDropsTheTransactionAndItsChildren) {
    const Pool& p = pool();
    node->pendingTransactions = {p.parent, p.child, p.bobPays};
    const Block block = blockHolding({p.rival});
    // The block is applied before the cleaning because inputs are judged against the state after
    // the block. Here alice1 is already gone when the mempool is looked at.
    node->applyBlockToUTXOSet(block, node->utxoSet.edit());

    const std::string log = stderrOf([&] { node->cleanMempoolForBlock(block); });
    // The reasons differ: parent shares an input with rival in the block, while child loses its
    // input because parent, now removed, will not create it.
    EXPECT_EQ(log, "[MEMPOOL] Removing " + p.parent.id.substr(0, 8) + "...: conflicts with accepted block.\n" +
                       "[MEMPOOL] Removing " + p.child.id.substr(0, 8) + "...: input is absent from active chain.\n" +
                       "[DEBUG Node] Saved 1 pending transactions to persistent mempool (binary format).\n");
    EXPECT_EQ(node->pendingTransactions, std::vector<Transaction>{p.bobPays});
    EXPECT_EQ(node->pendingTransactionBytes, bytesOf({p.bobPays}));
    EXPECT_EQ(storedValue(), valueOf({p.bobPays}));
}

TEST_F(MempoolStoreTest, ABlockConfirmingAParentKeepsItsChildren) {
    const Pool& p = pool();
    node->pendingTransactions = {p.parent, p.child, p.bobPays};
    const Block block = blockHolding({p.parent});
    // Applying the block turns parent's change into a confirmed output, so child finds its input
    // there after parent has left the mempool.
    node->applyBlockToUTXOSet(block, node->utxoSet.edit());

    const std::string log = stderrOf([&] { node->cleanMempoolForBlock(block); });
    EXPECT_EQ(log.rfind("[MEMPOOL] Removing " + p.parent.id.substr(0, 8) + "...: confirmed.\n", 0), 0u) << log;
    EXPECT_EQ(node->pendingTransactions, (std::vector<Transaction>{p.child, p.bobPays}));
    EXPECT_EQ(storedValue(), valueOf({p.child, p.bobPays}));
}

TEST_F(MempoolStoreTest, ACleaningThatDropsNothingDoesNotRewriteTheStore) {
    const Pool& p = pool();
    node->pendingTransactions = {p.parent, p.child};
    // bobPays is not in the mempool and spends a coin that neither parent nor child uses, so the
    // block touches nothing here.
    const Block block = blockHolding({p.bobPays});
    node->applyBlockToUTXOSet(block, node->utxoSet.edit());
    const uint64_t putsBefore = control->calls(StoreCall::Put);
    EXPECT_EQ(stderrOf([&] { node->cleanMempoolForBlock(block); }), "");
    EXPECT_EQ(node->pendingTransactions, (std::vector<Transaction>{p.parent, p.child}));
    EXPECT_EQ(control->calls(StoreCall::Put), putsBefore);
}

// ---- Readmission after a recovery ----------------------------------------------

// Whether this build carries mempool admission, which readmission goes through.
template <typename N>
constexpr bool kAdmissionBuilt = requires(N& node, const Transaction& tx) { node.addPendingTransaction(tx, false); };

TEST_F(MempoolStoreTest, ReadmissionKeepsWhatStillValidatesAndClearsTheLightWalletOnlyWhenAsked) {
    const Pool& p = pool();
    // The whole state is set again on each pass, since the first pass changes both the mempool and
    // the light-wallet fields.
    for (const bool clear : {true, false}) {
        node->utxoSet = viewOf({p.alice1, p.alice2});  // bob's coin is gone from the recovered state
        node->pendingTransactions = {p.parent, p.child, p.bobPays};
        node->deferredRelayInFlight = {p.bobPays.id};
        // Gives the light wallet a base of its own, 50 blocks above the tip, that still holds the
        // coin missing from utxoSet. Clearing it is what leaves bobPays without an input.
        node->lightWalletUtxoSet = viewOf({p.bob});
        node->lightWalletHeight = kTip + 50;
        node->lightWalletBlockHash = std::string(64, 'b');
        const uint64_t generation = node->deferredRelayGeneration;

        (void)stderrOf([&] { node->revalidateMempoolAfterStateRecovery(clear); });
        EXPECT_EQ(node->lightWalletHeight, clear ? -1 : kTip + 50);
        EXPECT_EQ(node->lightWalletUtxoSet.empty(), clear);
        EXPECT_EQ(node->lightWalletBlockHash.empty(), clear);
        if (!clear || !kAdmissionBuilt<Node>) continue;  // the light-wallet base still pays bob's coin
        // The child can return only because parent is readmitted as well, as its input exists
        // nowhere else.
        EXPECT_EQ(node->pendingTransactions, (std::vector<Transaction>{p.parent, p.child}));
        EXPECT_EQ(node->deferredRelayGeneration, generation + 1);
        EXPECT_TRUE(node->deferredRelayInFlight.empty());
        // Queued afresh are exactly the transactions that were kept; the in-flight mark of the
        // dropped bobPays is gone with it.
        EXPECT_EQ(node->deferredRelayQueue, (std::unordered_set<std::string>{p.parent.id, p.child.id}));
        EXPECT_EQ(storedValue(), valueOf({p.parent, p.child}));
    }
}

}  // namespace
