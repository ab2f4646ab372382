// The address book "peers.wpk" on hostile bytes: the file is written into a
// HOME of the target's own and loaded as the node loads it at start. The
// loader skips what it cannot use and does not throw. It may keep only valid
// addresses, at most the limit, and a book saved from what it kept must load
// back to the same addresses.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/HomePath.h"
#include "fuzz/FuzzSupport.h"
#include "net/PeerStore.h"

using orvane::fuzz::check;

namespace {

std::string g_home;

void removeHome() {
    std::error_code ignored;
    std::filesystem::remove_all(g_home, ignored);
}

// A fresh HOME in memory when /dev/shm is there: the book is written and
// synced on every input.
void makeHome() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/orvane-peer-book-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) orvane::fuzz::fail("cannot make a temporary HOME");
    g_home = pattern;
    ::setenv("HOME", g_home.c_str(), 1);
    std::atexit(removeHome);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::silenceLogs();
    makeHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream book(getHomePath("peers.wpk"), std::ios::binary | std::ios::trunc);
        book.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(book), "cannot write the address book");
    }
    const std::set<std::string> loaded = PeerStore::loadPeers();
    check(loaded.size() <= PeerStore::kMaxPeers, "more addresses loaded than the limit");
    for (const std::string& address : loaded) {
        check(PeerStore::isValidPeerAddress(address), "an invalid address was loaded");
    }
    PeerStore::savePeers(loaded);
    check(PeerStore::loadPeers() == loaded, "a saved book loads back to other addresses");
    return 0;
}
