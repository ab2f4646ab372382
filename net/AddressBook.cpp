#include "net/AddressBook.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "net/PeerStore.h"

namespace {

std::mutex addressBookMutex;

std::chrono::minutes backOffAfter(int failures) {
    std::chrono::minutes wait = AddressBook::kFirstBackOff;
    for (int i = 1; i < failures && wait < AddressBook::kLongestBackOff; ++i) wait *= 2;
    return std::min(wait, AddressBook::kLongestBackOff);
}

}  // namespace

// Runs `edit` on the book as the file holds it now, forgets the records of
// addresses that are no longer in it, and writes the book back when its
// content changed. Requires: caller holds addressBookMutex.
template <typename Edit>
std::set<std::string> AddressBook::rewrite(Edit&& edit) {
    std::set<std::string> book = PeerStore::loadPeers();
    const std::set<std::string> before = book;
    edit(book);
    std::erase_if(records_, [&book](const auto& entry) { return !book.contains(entry.first); });
    if (book != before) PeerStore::savePeers(book);
    return book;
}

// The address a full book gives up for a newcomer: of those no handshake
// vouches for, the one whose dials failed most often; at equal counts one
// learned from a peer's list before one read from the file, then the last
// in order. Nothing when there is none, or none that failed and
// `onlyFailed`. Requires: caller holds addressBookMutex.
std::optional<std::string> AddressBook::evictionCandidate(const std::set<std::string>& book, bool onlyFailed) const {
    std::optional<std::string> worst;
    std::tuple<int, bool> worstRank{-1, false};
    for (const std::string& address : book) {
        const auto found = records_.find(address);
        const Record record = found == records_.end() ? Record{} : found->second;
        if (record.handshake || (onlyFailed && record.failures == 0)) continue;
        const std::tuple<int, bool> rank{record.failures, record.announced};
        if (rank >= worstRank) {
            worstRank = rank;
            worst = address;
        }
    }
    return worst;
}

// Puts `address` into `book`, in a full book in place of the eviction
// candidate. True when it is new to the book. Requires: caller holds
// addressBookMutex.
bool AddressBook::insert(std::set<std::string>& book, const std::string& address, bool onlyInPlaceOfFailed) {
    if (book.contains(address)) return false;
    if (book.size() >= PeerStore::kMaxPeers) {
        const std::optional<std::string> given = evictionCandidate(book, onlyInPlaceOfFailed);
        if (!given) return false;
        book.erase(*given);
        records_.erase(*given);
    }
    book.insert(address);
    return true;
}

size_t AddressBook::addAnnounced(const std::string& source, const std::vector<std::string>& addresses,
                                 NetTime now) {
    if (addresses.empty()) return 0;
    const std::lock_guard lock(addressBookMutex);
    std::erase_if(sources_, [now](const auto& entry) { return now - entry.second.start >= kSourcePeriod; });
    SourcePeriod& period = sources_.try_emplace(source, SourcePeriod{now, 0}).first->second;
    if (period.added >= kNewAddressesPerSource) return 0;
    size_t added = 0;
    rewrite([&](std::set<std::string>& book) {
        for (const std::string& address : addresses) {
            if (period.added >= kNewAddressesPerSource) break;
            if (!insert(book, address, true)) continue;
            records_[address].announced = true;
            ++period.added;
            ++added;
        }
    });
    return added;
}

std::set<std::string> AddressBook::addSeeds(const std::vector<std::string>& addresses) {
    const std::lock_guard lock(addressBookMutex);
    return rewrite([&](std::set<std::string>& book) {
        for (const std::string& address : addresses) (void)insert(book, address, true);
    });
}

std::set<std::string> AddressBook::addHandshakePeers(const std::vector<std::string>& addresses) {
    const std::lock_guard lock(addressBookMutex);
    return rewrite([&](std::set<std::string>& book) {
        for (const std::string& address : addresses) {
            if (!book.contains(address) && !insert(book, address, false)) continue;
            records_[address] = Record{.handshake = true};
        }
    });
}

std::vector<std::string> AddressBook::dialOrder(const std::set<std::string>& book, NetTime now) const {
    const std::lock_guard lock(addressBookMutex);
    const auto due = [&](const std::string& address) {
        const auto found = records_.find(address);
        return found == records_.end() || found->second.retryAt <= now;
    };
    std::vector<std::string> order;
    const auto next = book.upper_bound(lastDialled_);
    for (auto it = next; it != book.end(); ++it) {
        if (due(*it)) order.push_back(*it);
    }
    for (auto it = book.begin(); it != next; ++it) {
        if (due(*it)) order.push_back(*it);
    }
    return order;
}

void AddressBook::noteDialled(const std::string& address, bool connected, bool reachesOtherPeers, NetTime now) {
    const std::lock_guard lock(addressBookMutex);
    lastDialled_ = address;
    Record& record = records_[address];
    ++record.failures;
    record.retryAt = now + backOffAfter(record.failures);
    const int limit = record.handshake ? kFailuresBeforeDropOfHandshakePeer : kFailuresBeforeDrop;
    if (connected || !reachesOtherPeers || record.failures < limit) return;
    rewrite([&address](std::set<std::string>& book) { book.erase(address); });
}
