/*
 * Checks the accounting that bounds how many bytes of answers may be held at once, first in a
 * budget that hands out reservations, then in a store that shares one answer among several
 * holders. The budget tests ask for room in a fixed order, because each outcome depends on what
 * earlier reservations still hold. They keep the reservations in a vector, so room stays taken
 * until an entry is released or the vector is cleared. The store test ties the room to shared
 * pointers instead: it comes back when the last holder lets go.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/AnswerBudget.h"
#include "net/SharedSnapshotAnswer.h"

namespace {

using orvane::net::AnswerBudget;
using orvane::net::SharedSnapshotAnswers;

TEST(AnswerBudget, AnIpStopsAtItsShareAndAllStopAtTheLimitWhileARefusalChangesNothing) {
    // The arguments are the limit for all, the share of one IP and the share of a group. The group
    // share equals the limit here, so it cannot be what refuses a step.
    AnswerBudget budget(100, 40, 100);
    struct Step {
        const char* ip;
        uint64_t bytes;
        bool granted;
        uint64_t total;  // reserved afterwards
    };
    const Step steps[] = {
        {"192.0.2.1", 41, false, 0},  // more than any share
        {"192.0.2.1", 40, true, 40},
        {"192.0.2.1", 1, false, 40},  // the share is full
        {"192.0.2.1", 0, true, 40},   // nothing asks no room
        {"192.0.2.2", 40, true, 80},
        {"", 15, true, 95},           // no IP: only the limit bounds it
        {"192.0.2.3", 6, false, 95},  // the limit is near
        {"192.0.2.3", 5, true, 100},
        {"", 1, false, 100},
    };
    // A granted reservation that died at the end of the loop body would give its room back and
    // spoil the later totals. Refused ones are kept too, so an index here matches the index in
    // `steps`.
    std::vector<AnswerBudget::Reservation> held;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.ip) + " asks " + std::to_string(step.bytes));
        AnswerBudget::Reservation room = budget.tryReserve(step.ip, step.bytes);
        EXPECT_EQ(static_cast<bool>(room), step.granted);
        EXPECT_EQ(budget.reserved(), step.total);
        held.push_back(std::move(room));
    }
    EXPECT_EQ(budget.reservedBy("192.0.2.1"), 40u);
    EXPECT_EQ(budget.reservedBy("192.0.2.3"), 5u);
    // The 15 bytes asked without an IP count in the total, 40 + 40 + 15 + 5 = 100, but under no
    // IP.
    EXPECT_EQ(budget.reservedBy(""), 0u);

    held[1].release();  // 192.0.2.1's 40 bytes
    EXPECT_EQ(budget.reservedBy("192.0.2.1"), 0u);
    // The temporary reservation ends with this statement, so its 40 bytes are returned at once.
    EXPECT_TRUE(budget.tryReserve("192.0.2.1", 40));
    held.clear();
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(AnswerBudget, AnIpv6HostIsItsSlash64AndTheHostsOfOneGroupStopAtTheGroupsShare) {
    // The limit of 1000 is far above the 300 bytes granted below, so a refusal can come only from
    // a host's 40 or a group's 60.
    AnswerBudget budget(1000, 40, 60);
    struct Step {
        const char* ip;
        uint64_t bytes;
        bool granted;
    };
    const Step steps[] = {
        {"fd00::1", 40, true},
        {"fd00::2:1", 1, false},        // the same /64: one host
        {"fd00:0:0:1::1", 20, true},    // another /64 of the /32
        {"fd00:0:0:2::1", 1, false},    // the /32 holds its share
        {"fd01::1", 40, true},          // another /32
        {"192.0.2.1", 40, true},
        {"::ffff:192.0.2.1", 1, false},  // the same IPv4 host
        {"192.0.3.1", 20, true},
        {"192.0.255.1", 1, false},      // the /16 holds its share
        {"192.1.0.1", 40, true},        // another /16
        {"", 100, true},
    };
    std::vector<AnswerBudget::Reservation> held;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.ip) + " asks " + std::to_string(step.bytes));
        held.push_back(budget.tryReserve(step.ip, step.bytes));
        EXPECT_EQ(static_cast<bool>(held.back()), step.granted);
    }
    EXPECT_EQ(budget.reserved(), 300u);
    // This address asked for nothing itself; it reads the 40 bytes of fd00::1 because both lie in
    // one /64.
    EXPECT_EQ(budget.reservedBy("fd00::ffff"), 40u);
    EXPECT_EQ(budget.reservedByGroup("192.0.9.9"), 60u);
    // With these 40 bytes gone the /32 holds 20, so 40 more for another of its hosts reach the
    // group's 60 exactly.
    held[0].release();
    EXPECT_TRUE(budget.tryReserve("fd00:0:0:2::1", 40));
    held.clear();
    EXPECT_EQ(budget.reserved(), 0u);
    EXPECT_EQ(budget.reservedByGroup("192.0.9.9"), 0u);
}

TEST(AnswerBudget, AMovedReservationGivesItsRoomBackOnceWhereItEnds) {
    AnswerBudget budget(100, 100, 100);
    AnswerBudget::Reservation first = budget.tryReserve("192.0.2.1", 30);
    AnswerBudget::Reservation second = budget.tryReserve("192.0.2.1", 20);
    {
        AnswerBudget::Reservation moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(budget.reserved(), 50u);
        second = std::move(moved);  // the 20 bytes go, the 30 stay with `second`
        EXPECT_EQ(budget.reserved(), 30u);
    }
    // The end of `moved` must not return the 30 bytes it passed on.
    EXPECT_EQ(budget.reservedBy("192.0.2.1"), 30u);
    second.release();
    second.release();
    EXPECT_EQ(budget.reserved(), 0u);
}

TEST(SharedSnapshotAnswers, AnAnswerIsFoundAtItsTipWhileAWriterHoldsItAndTakesItsRoomOnce) {
    SharedSnapshotAnswers answers(100);
    std::shared_ptr<const orvane::net::SnapshotAnswer> atA = answers.keep("aa", 500, std::string(60, 'a'));
    ASSERT_TRUE(atA);
    EXPECT_EQ(answers.find("aa"), atA);
    EXPECT_EQ(answers.find("bb"), nullptr);
    {
        const auto shared = answers.find("aa");
        EXPECT_EQ(answers.reserved(), 60u) << "a second holder takes no room";
    }

    // Room is the length of the text: 60 + 41 = 101 is over the limit, while the next 60 + 40 =
    // 100 just fits.
    EXPECT_EQ(answers.keep("bb", 500, std::string(41, 'b')), nullptr) << "no room beside the answer at aa";
    std::shared_ptr<const orvane::net::SnapshotAnswer> atB = answers.keep("bb", 500, std::string(40, 'b'));
    ASSERT_TRUE(atB);
    EXPECT_EQ(answers.find("aa"), nullptr) << "only the newest answer is found";
    EXPECT_EQ(answers.reserved(), 100u) << "the older answer keeps its room while it is written";

    atA.reset();
    EXPECT_EQ(answers.reserved(), 40u);
    atB.reset();
    EXPECT_EQ(answers.find("bb"), nullptr) << "an answer nobody writes is not kept";
    EXPECT_EQ(answers.reserved(), 0u);
}

}  // namespace
