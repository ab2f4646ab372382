/*
 * Checks how PeerStore loads and saves its address book on disk, in a home directory that belongs
 * to each test. The fixture writes and reads the book's raw bytes itself, so a load is judged
 * against a file the store did not write, and a save against the bytes it left. What the store
 * reports goes to standard error, so each call runs under a capture and the exact log line is part
 * of the expected result. The failure tests first put an obstacle in the way of the temporary file
 * or of the book, then check that what stood in the book's place is still there.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "net/peers/PeerStore.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using orvane::test::TemporaryHome;

// PeerStore's calls take no path, so they have to find the book under `home`. As a member it
// exists before the test body runs.
class PeerStoreTest : public ::testing::Test {
protected:
    [[nodiscard]] fs::path bookPath() const { return home.path() / ".orvane" / "peers.wpk"; }
    [[nodiscard]] fs::path temporaryPath() const { return home.path() / ".orvane" / "peers.wpk.tmp"; }

    // The directory is created here because a test may write a book before any save has run. The
    // unnamed stream is destroyed at the end of its statement, which flushes and closes the file
    // before the store reads it.
    void writeBook(const std::string& content) const {
        fs::create_directories(bookPath().parent_path());
        std::ofstream(bookPath(), std::ios::binary) << content;
    }
    [[nodiscard]] std::string readBook() const {
        std::ifstream in(bookPath(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    // `log` is overwritten, not appended to, so one string can serve several loads in a test. The
    // capture ends with this function, so failure messages of the assertions are not swallowed.
    [[nodiscard]] static std::set<std::string> load(std::string* log = nullptr) {
        const orvane::test::StderrCapture capture;
        std::set<std::string> peers = PeerStore::loadPeers();
        const std::string text = capture.text();
        if (log != nullptr) *log = text;
        return peers;
    }
    [[nodiscard]] static std::string save(const std::set<std::string>& peers) {
        const orvane::test::StderrCapture capture;
        PeerStore::savePeers(peers);
        return capture.text();
    }

    TemporaryHome home;
};

// A valid address padded with blank lines to exactly `size` bytes.
std::string bookOfSize(size_t size) {
    std::string content = "192.0.2.1\n";
    // `size` must be at least 10, the length of the first line: a smaller one would wrap the
    // unsigned subtraction to a huge count.
    content.append(size - content.size(), '\n');
    return content;
}

TEST_F(PeerStoreTest, ReadsABookUpToTheSizeLimitAndIgnoresOneByteMore) {
    writeBook(bookOfSize(PeerStore::kMaxFileBytes));
    std::string log;
    EXPECT_EQ(load(&log), std::set<std::string>{"192.0.2.1"});
    EXPECT_NE(log.find("[INFO PeerStore] Loaded 1 peers from peers.wpk.\n"), std::string::npos) << log;

    // The valid address still stands at the front, so an empty result shows that the whole file is
    // refused and not just cut at the limit.
    writeBook(bookOfSize(PeerStore::kMaxFileBytes + 1));
    EXPECT_TRUE(load(&log).empty());
    EXPECT_EQ(log, "[WARN PeerStore] Ignoring oversized peers.wpk.\n");
}

TEST_F(PeerStoreTest, AMissingBookIsEmpty) {
    std::string log;
    EXPECT_TRUE(load(&log).empty());
    EXPECT_EQ(log, "[INFO PeerStore] peers.wpk not found. Starting with an empty peer list.\n");
}

TEST_F(PeerStoreTest, LoadingTrimsLinesAndSkipsWhatIsNoBareAddress) {
    writeBook(
        "192.0.2.1\n"
        "   192.0.2.1\n"
        "192.0.2.1\r\n"
        "\t198.51.100.7 \t\n"
        "192.0.2.2:9999\n"
        "[2001:db8::1]\n"
        "seed.example.org\n"
        "\n"
        "   \n"
        "192.0.2.300\n"
        "::ffff:192.0.2.9\n"
        "2001:db8::2\n" +
        std::string(65, '1') + "\n" +
        std::string("192.0.2.3\0junk\n", 15) +
        "203.0.113.5");  // no final line feed
    std::string log;
    // The six ignored entries do not include the blank lines. Five are quoted, the one of 65
    // characters cut to 64, and the entry with the NUL is the "1 more".
    EXPECT_EQ(load(&log), (std::set<std::string>{"192.0.2.1", "198.51.100.7", "::ffff:192.0.2.9", "2001:db8::2",
                                                 "203.0.113.5"}));
    // What was skipped is named in one line: an operator who wrote a port
    // learns why the entry was not used.
    EXPECT_NE(log.find("[WARN PeerStore] Ignored 6 entries of peers.wpk that are not one bare IP address (no port, "
                       "the node dials 9999): \"192.0.2.2:9999\", \"[2001:db8::1]\", \"seed.example.org\", "
                       "\"192.0.2.300\", \"" +
                       std::string(64, '1') + "...\" and 1 more.\n"),
              std::string::npos)
        << log;
}

TEST_F(PeerStoreTest, LoadingStopsAtTheLimitInFileOrder) {
    std::string content;
    std::set<std::string> first;
    for (int i = 0; i < 2000; ++i) {
        // Descending text order, so that file order and set order differ.
        const std::string address = "10." + std::to_string(7 - i / 250) + "." + std::to_string(249 - i % 250) + ".1";
        content += address + "\n";
        if (i < 1024) first.insert(address);
        if (i == 3) content += address + "\n";  // a duplicate does not use up a place
    }
    writeBook(content);
    EXPECT_EQ(load(), first);
}

TEST_F(PeerStoreTest, SavingWritesTheSmallestAddressesUpToTheLimit) {
    std::set<std::string> peers;
    for (int i = 0; i < 1500; ++i) peers.insert("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    EXPECT_EQ(save(peers), "[INFO PeerStore] Saved 1024 peers to peers.wpk.\n");
    std::string expected;
    int lines = 0;
    for (const std::string& address : peers) {
        if (lines++ == 1024) break;
        expected += address + "\n";
    }
    EXPECT_EQ(readBook(), expected);
    EXPECT_FALSE(fs::exists(temporaryPath()));
}

TEST_F(PeerStoreTest, SavingTrimsAndSkipsEntriesAndAnEmptySetLeavesAnEmptyBook) {
    EXPECT_EQ(save({"192.0.2.1", " 192.0.2.1", "host.example", "192.0.2.2:1", "", "2001:db8::1\r"}),
              "[INFO PeerStore] Saved 3 peers to peers.wpk.\n");
    // " 192.0.2.1" sorts first and is written trimmed beside the bare entry.
    EXPECT_EQ(readBook(), "192.0.2.1\n192.0.2.1\n2001:db8::1\n");
    // The save counted three lines, but the two equal ones merge again on loading.
    EXPECT_EQ(load(), (std::set<std::string>{"192.0.2.1", "2001:db8::1"}));

    // An empty set has to replace the earlier book, or the old peers would come back at the next
    // load.
    EXPECT_EQ(save({}), "[INFO PeerStore] Saved 0 peers to peers.wpk.\n");
    EXPECT_TRUE(fs::exists(bookPath()));
    EXPECT_EQ(readBook(), "");
}

TEST_F(PeerStoreTest, AFailedWriteKeepsTheOldBookAndRemovesTheTemporaryFile) {
    EXPECT_EQ(save({"192.0.2.1"}), "[INFO PeerStore] Saved 1 peers to peers.wpk.\n");
    // Every write to the temporary file now fails with "no space left".
    fs::create_symlink("/dev/full", temporaryPath());
    // Opening the device succeeds and only writing fails, so this reaches a later error than a
    // file that cannot be opened. Two short lines can wait in a stream buffer until it is flushed.
    EXPECT_EQ(save({"192.0.2.2", "192.0.2.3"}), "[ERROR PeerStore] Failed to write complete peers.wpk.\n");
    EXPECT_EQ(readBook(), "192.0.2.1\n");
    // symlink_status looks at the link itself, not at the device it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporaryPath())));
}

TEST_F(PeerStoreTest, ATemporaryFileThatCannotBeOpenedKeepsTheOldBook) {
    EXPECT_EQ(save({"192.0.2.1"}), "[INFO PeerStore] Saved 1 peers to peers.wpk.\n");
    // A directory cannot be opened as a file for writing, even by root, whom permission bits would
    // not stop.
    fs::create_directory(temporaryPath());
    EXPECT_EQ(save({"192.0.2.2"}), "[ERROR PeerStore] Could not open peers.wpk for writing.\n");
    EXPECT_EQ(readBook(), "192.0.2.1\n");
}

TEST_F(PeerStoreTest, AFailedRenameKeepsTheOldBookAndRemovesTheTemporaryFile) {
    // A directory in the book's place cannot be replaced by a file.
    fs::create_directories(bookPath() / "inside");
    const std::string log = save({"192.0.2.1"});
    // Only the start is compared, because the text after the colon is the reason for the failed
    // rename.
    EXPECT_EQ(log.rfind("[ERROR PeerStore] Could not atomically replace peers.wpk: ", 0), 0u) << log;
    EXPECT_TRUE(fs::is_directory(bookPath()));
    EXPECT_FALSE(fs::exists(temporaryPath()));
}

}  // namespace
