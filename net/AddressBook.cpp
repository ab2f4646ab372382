#include "net/AddressBook.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/NetworkGroup.h"
#include "net/peers/AddressMemoryFile.h"
#include "net/peers/PeerStore.h"

namespace {

std::mutex addressBookMutex;

std::chrono::minutes backOffAfter(int failures) {
    std::chrono::minutes wait = AddressBook::kFirstBackOff;
    for (int i = 1; i < failures && wait < AddressBook::kLongestBackOff; ++i) wait *= 2;
    return std::min(wait, AddressBook::kLongestBackOff);
}

// The keys of `groups` in order, starting after `after` and wrapping round.
template <typename Map>
std::vector<typename Map::key_type> rotatedKeys(const Map& groups, const typename Map::key_type& after) {
    std::vector<typename Map::key_type> keys;
    const auto next = groups.upper_bound(after);
    for (auto it = next; it != groups.end(); ++it) keys.push_back(it->first);
    for (auto it = groups.begin(); it != next; ++it) keys.push_back(it->first);
    return keys;
}

// One address at a time from each group in turn, each group's own list
// taken in its order, until every list is empty.
std::vector<std::string> takenInTurn(std::vector<std::deque<std::string>> lists) {
    std::vector<std::string> order;
    bool any = true;
    while (any) {
        any = false;
        for (std::deque<std::string>& list : lists) {
            if (list.empty()) continue;
            order.push_back(std::move(list.front()));
            list.pop_front();
            any = true;
        }
    }
    return order;
}

}  // namespace

void AddressBook::loadMemoryOnce() {
    if (memoryLoaded_) return;
    memoryLoaded_ = true;
    const orvane::net::AddressMemories memories = orvane::net::loadAddressMemories();
    for (const auto& [address, memory] : memories) {
        Record& record = records_[address];
        record.handshake = memory.handshake;
        record.failures = memory.failures;
        record.sourceGroup = memory.sourceGroup;
        record.announced = !memory.sourceGroup.empty();
    }
    savedMemory_ = orvane::net::encodeAddressMemories(memories);
}

void AddressBook::saveMemory() {
    orvane::net::AddressMemories memories;
    for (const auto& [address, record] : records_) {
        if (!record.handshake && record.failures == 0 && record.sourceGroup.empty()) continue;
        memories[address] = orvane::net::AddressMemory{
            record.handshake, std::min(record.failures, orvane::net::kMaxRememberedFailures), record.sourceGroup};
    }
    std::string text = orvane::net::encodeAddressMemories(memories);
    if (text == savedMemory_) return;
    if (orvane::net::saveAddressMemories(memories)) savedMemory_ = std::move(text);
}

// Runs `edit` on the book as the file holds it now, forgets the records of
// addresses that are no longer in it, and writes the book back when its
// content changed, then what the node learned of it. Requires: caller holds
// addressBookMutex.
template <typename Edit>
std::set<std::string> AddressBook::rewrite(Edit&& edit) {
    loadMemoryOnce();
    std::set<std::string> book = PeerStore::loadPeers();
    const std::set<std::string> before = book;
    edit(book);
    std::erase_if(records_, [&book](const auto& entry) { return !book.contains(entry.first); });
    if (book != before) PeerStore::savePeers(book);
    saveMemory();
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
    const auto expired = [now](const auto& entry) { return now - entry.second.start >= kSourcePeriod; };
    std::erase_if(sources_, expired);
    std::erase_if(sourceGroups_, expired);
    const std::string sourceGroup = orvane::networkGroup(source);
    SourcePeriod& period = sources_.try_emplace(source, SourcePeriod{now, 0}).first->second;
    SourcePeriod& groupPeriod = sourceGroups_.try_emplace(sourceGroup, SourcePeriod{now, 0}).first->second;
    const auto allowed = [&] {
        return period.added < kNewAddressesPerSource && groupPeriod.added < kNewAddressesPerSourceGroup;
    };
    if (!allowed()) return 0;
    size_t added = 0;
    rewrite([&](std::set<std::string>& book) {
        for (const std::string& address : addresses) {
            if (!allowed()) break;
            if (!insert(book, address, true)) continue;
            Record& record = records_[address];
            record.announced = true;
            record.sourceGroup = sourceGroup;
            ++period.added;
            ++groupPeriod.added;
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
            Record vouched;
            vouched.handshake = true;
            records_[address] = std::move(vouched);
        }
    });
}

std::vector<std::string> AddressBook::dialOrder(const std::set<std::string>& book, NetTime now) {
    const std::lock_guard lock(addressBookMutex);
    loadMemoryOnce();
    // Each address in the rotation: after the last one dialled, then from the start.
    std::vector<std::string> rotation;
    const auto next = book.upper_bound(lastDialled_);
    rotation.insert(rotation.end(), next, book.end());
    rotation.insert(rotation.end(), book.begin(), next);

    std::vector<std::pair<int, std::string>> vouched;
    std::vector<std::pair<int, std::string>> failed;
    // Never dialled: by source group, then by the address's own group.
    std::map<std::string, std::map<std::string, std::deque<std::string>>> fresh;
    for (const std::string& address : rotation) {
        const auto found = records_.find(address);
        const Record record = found == records_.end() ? Record{} : found->second;
        if (record.retryAt > now) continue;
        if (record.handshake) {
            vouched.emplace_back(record.failures, address);
        } else if (record.failures > 0) {
            failed.emplace_back(record.failures, address);
        } else {
            fresh[record.sourceGroup][orvane::networkGroup(address)].push_back(address);
        }
    }
    const auto byFailures = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(vouched.begin(), vouched.end(), byFailures);
    std::stable_sort(failed.begin(), failed.end(), byFailures);

    const std::string lastSourceGroup = [&] {
        const auto found = records_.find(lastDialled_);
        return found == records_.end() ? std::string() : found->second.sourceGroup;
    }();
    std::vector<std::deque<std::string>> perSource;
    for (const std::string& sourceGroup : rotatedKeys(fresh, lastSourceGroup)) {
        auto& byAddressGroup = fresh[sourceGroup];
        std::vector<std::deque<std::string>> lists;
        for (const std::string& group : rotatedKeys(byAddressGroup, orvane::networkGroup(lastDialled_))) {
            lists.push_back(std::move(byAddressGroup[group]));
        }
        const std::vector<std::string> taken = takenInTurn(std::move(lists));
        perSource.emplace_back(taken.begin(), taken.end());
    }

    std::vector<std::string> order;
    for (auto& entry : vouched) order.push_back(std::move(entry.second));
    for (std::string& address : takenInTurn(std::move(perSource))) order.push_back(std::move(address));
    for (auto& entry : failed) order.push_back(std::move(entry.second));
    return order;
}

void AddressBook::noteDialled(const std::string& address, bool connected, bool reachesOtherPeers, NetTime now) {
    const std::lock_guard lock(addressBookMutex);
    loadMemoryOnce();
    lastDialled_ = address;
    Record& record = records_[address];
    record.failures = std::min(record.failures + 1, orvane::net::kMaxRememberedFailures);
    record.retryAt = now + backOffAfter(record.failures);
    const int limit = record.handshake ? kFailuresBeforeDropOfHandshakePeer : kFailuresBeforeDrop;
    if (connected || !reachesOtherPeers || record.failures < limit) {
        saveMemory();
        return;
    }
    rewrite([&address](std::set<std::string>& book) { book.erase(address); });
}
