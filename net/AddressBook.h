// The node's address book: the addresses kept in "peers.wpk" (PeerStore, one
// bare address a line) and what the node learned of each: whether a peer
// there completed a handshake, how many dials in a row it has not answered
// and which network group announced it, kept across restarts in
// "peers.seen" (AddressMemoryFile); and, in memory for as long as the
// process runs, when each may be dialled again, where the last dial of the
// rotation stopped, and how many new addresses each source and each source
// group added in its current period. One per network node.
//
// Every change reads the file, changes it and writes it back (only when its
// content changed) under `addressBookMutex`, a mutex of file scope that also
// guards the records, so that two changes never write over each other.
// It is taken alone; PeerStore's own mutex nests inside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/NetClock.h"

class AddressBook {
public:
    // New addresses one source, and all sources of one network group
    // together, may add per period, and the period.
    static constexpr size_t kNewAddressesPerSource = 20;
    static constexpr size_t kNewAddressesPerSourceGroup = 40;
    static constexpr std::chrono::minutes kSourcePeriod{10};
    // The wait before an address whose dial failed is dialled again: the
    // first, doubled with every further failure up to the longest.
    static constexpr std::chrono::minutes kFirstBackOff{1};
    static constexpr std::chrono::minutes kLongestBackOff{60};
    // Failed dials in a row after which an address leaves the book.
    static constexpr int kFailuresBeforeDrop = 5;
    static constexpr int kFailuresBeforeDropOfHandshakePeer = 10;

    // Adds, in order, the addresses the peer at `source` (its bare IP)
    // announced, while the allowances of the source and of its network
    // group for the period last; a full
    // book takes one only in place of an address no handshake vouches for
    // whose dials failed. Returns how many were new to the book.
    size_t addAnnounced(const std::string& source, const std::vector<std::string>& addresses, NetTime now);

    // Adds the seeds the probe reached, outside any source's allowance.
    // Returns the book afterwards.
    std::set<std::string> addSeeds(const std::vector<std::string>& addresses);

    // Records peers that completed a handshake: each joins the book (a full
    // book gives up the address no handshake vouches for that failed most)
    // and its failed dials are forgotten. Returns the book afterwards.
    std::set<std::string> addHandshakePeers(const std::vector<std::string>& addresses);

    // The addresses of `book` that may be dialled at `now`, in dial order:
    // first those where a handshake completed (fewest failed dials first),
    // then those never dialled, taken in turn from each source group and,
    // within one, from each network group of the addresses, so that no
    // source and no range of addresses can fill the front; then those whose
    // dials failed, fewest failures first. Within each group the rotation
    // goes on after the last address dialled.
    [[nodiscard]] std::vector<std::string> dialOrder(const std::set<std::string>& book, NetTime now);

    // Records a dial of `address`: it counts as failed until a handshake with
    // the address is recorded, and backs the address off. When the dial left
    // no connection and the address has now failed too often in a row, it
    // leaves the book, but only while the node `reachesOtherPeers`: with no
    // peer at all the silence may be the node's own network, and a node
    // that is offline for a while must not forget its whole book.
    void noteDialled(const std::string& address, bool connected, bool reachesOtherPeers, NetTime now);

private:
    struct Record {
        bool handshake = false;   // a peer at this address completed a handshake
        bool announced = false;   // learned from a peer's list
        int failures = 0;         // dials since the last handshake seen
        NetTime retryAt{};        // not dialled before; not kept across restarts
        std::string sourceGroup;  // network group of the announcer; empty when none
    };
    struct SourcePeriod {
        NetTime start;
        size_t added = 0;
    };

    template <typename Edit>
    std::set<std::string> rewrite(Edit&& edit);
    bool insert(std::set<std::string>& book, const std::string& address, bool onlyInPlaceOfFailed);
    [[nodiscard]] std::optional<std::string> evictionCandidate(const std::set<std::string>& book,
                                                               bool onlyFailed) const;

    // Reads "peers.seen" into the records once. Requires: addressBookMutex.
    void loadMemoryOnce();
    // Writes "peers.seen" when what it holds changed. Requires: addressBookMutex.
    void saveMemory();

    std::map<std::string, Record> records_;        // addressBookMutex; pruned to the book at every change
    bool memoryLoaded_ = false;                    // addressBookMutex
    std::string savedMemory_;                      // addressBookMutex; the text "peers.seen" was last given
    std::map<std::string, SourcePeriod> sources_;  // addressBookMutex; sources of the current periods
    std::map<std::string, SourcePeriod> sourceGroups_;  // addressBookMutex; their network groups
    std::string lastDialled_;                      // addressBookMutex; "" before the first dial
};
