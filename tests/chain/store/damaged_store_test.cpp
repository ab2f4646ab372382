// A store directory that has lost its CURRENT file still holds the chain in
// its tables and MANIFEST. Creating a store there would make LevelDB delete
// those tables as unreferenced; the store must refuse to open it, delete
// nothing, and the node must not start on it. A directory with no store
// files at all is where a new store is created.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "chain/ChainStore.h"
#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using orvane::test::stderrOf;

// Name and size of every file in `dir`.
std::map<std::string, uintmax_t> listing(const fs::path& dir) {
    std::map<std::string, uintmax_t> files;
    for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = entry.file_size();
    return files;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DamagedStoreTest : public ::testing::Test {
protected:
    // A store holding one record in a table: the second open moves the log
    // of the first into a table.
    void makeStoreWithTable() {
        for (int open = 0; open < 2; ++open) {
            std::string error;
            const std::unique_ptr<ChainStore> store = openLevelDbStore(dir().string(), error);
            ASSERT_TRUE(store) << error;
            if (open == 0) {
                ASSERT_TRUE(store->put("kept", "value", true).ok);
            }
        }
    }

    [[nodiscard]] fs::path dir() const { return home.path() / "orvane"; }

    orvane::test::TemporaryHome home;
};

TEST_F(DamagedStoreTest, AStoreWithoutCurrentIsRefusedAndNothingOfItIsDeleted) {
    struct Case {
        const char* name;
        bool removeManifest;
        bool removeTables;
    };
    const Case cases[] = {
        {"tables and MANIFEST without CURRENT", false, false},
        {"tables without CURRENT or MANIFEST", true, false},
        {"MANIFEST alone without CURRENT", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        makeStoreWithTable();
        fs::remove(dir() / "CURRENT");
        for (const auto& entry : fs::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            const bool table = entry.path().extension() == ".ldb" || entry.path().extension() == ".sst";
            if ((c.removeManifest && name.rfind("MANIFEST-", 0) == 0) || (c.removeTables && table)) {
                fs::remove(entry.path());
            }
        }
        const auto before = listing(dir());

        std::string error;
        EXPECT_FALSE(openLevelDbStore(dir().string(), error)) << "a new store was made over the old one";
        EXPECT_TRUE(contains(error, "no CURRENT")) << error;

        std::string thrown;
        const std::string log = stderrOf([&] {
            try {
                const Node node(dir().string(), Node::CHAINGUARD_DISABLED);
            } catch (const std::exception& failure) {
                thrown = failure.what();
            }
        });
        EXPECT_FALSE(thrown.empty()) << "the node started on a damaged store\n" << log;
        EXPECT_TRUE(contains(log, "FATAL")) << log;
        EXPECT_EQ(listing(dir()), before) << "a file of the damaged store was changed or deleted";
        EXPECT_FALSE(fs::exists(dir() / "CURRENT"));
    }
}

TEST_F(DamagedStoreTest, AStoreIsCreatedWhereNoStoreFilesLie) {
    // A directory that is empty, or holds only what a failed open leaves
    // (LevelDB's LOG and LOCK), is no store yet.
    for (const bool leftovers : {false, true}) {
        SCOPED_TRACE(leftovers ? "LOG and LOCK left" : "empty");
        fs::remove_all(dir());
        fs::create_directories(dir());
        if (leftovers) {
            std::ofstream(dir() / "LOG") << "old log\n";
            std::ofstream(dir() / "LOCK");
        }
        std::string error;
        const std::unique_ptr<ChainStore> store = openLevelDbStore(dir().string(), error);
        ASSERT_TRUE(store) << error;
        EXPECT_TRUE(store->put("key", "value").ok);
    }
}

}  // namespace
