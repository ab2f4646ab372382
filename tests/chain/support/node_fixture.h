// A chain state in a temporary data directory for the chain tests, opened
// through a fault-injecting store that the test steers, with helpers to put
// records into the database before the node opens it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/FaultyStore.h"

namespace orvane::test {

class NodeFixture : public ::testing::Test {
protected:
    // A node on the fixture's database; ChainGuard stays off unless asked for.
    [[nodiscard]] std::unique_ptr<Node> openNode(Node::RuntimeMode mode = Node::CHAINGUARD_DISABLED) {
        return std::make_unique<Node>(dbPath(), mode, testkit::faultyLevelDbOpener(control));
    }

    // The same, with everything it writes to stderr discarded.
    [[nodiscard]] std::unique_ptr<Node> openNodeQuietly(Node::RuntimeMode mode = Node::CHAINGUARD_DISABLED) {
        const test::StderrCapture quiet;
        return openNode(mode);
    }

    // Runs `edit` on the database while no node has it open.
    template <typename Edit>
    void editStore(Edit&& edit) {
        std::filesystem::create_directories(dbPath());
        std::string error;
        std::unique_ptr<ChainStore> store = openLevelDbStore(dbPath(), error);
        ASSERT_TRUE(store) << error;
        edit(*store);
    }

    // The value of `key` as the database holds it, or "<missing>".
    [[nodiscard]] std::string storedValue(const std::string& key) {
        std::string value = "<unreadable>";
        editStore([&](ChainStore& store) {
            const StoreStatus status = store.get(key, value);
            if (status.notFound) value = "<missing>";
        });
        return value;
    }

    [[nodiscard]] std::string dbPath() const { return (home.path() / "orvane").string(); }

    TemporaryHome home;
    std::shared_ptr<testkit::FaultControl> control = std::make_shared<testkit::FaultControl>();
};

}  // namespace orvane::test
