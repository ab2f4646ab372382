// The seeder that gives a new network its first data directory: the
// built-in genesis block, then blocks from a file, through the chain state's
// own acceptance; a second run changes nothing, and a bad file is refused
// with the line that made it fail.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "chain/startup/Genesis.h"
#include "consensus/Block.h"
#include "support/daemon_process.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::daemontest;

// Lines count from 1: the loop reads `number` lines and keeps the last. getline drops the newline,
// so a caller that writes a line back to a file adds its own.
std::string lineOf(const std::string& file, int number) {
    std::ifstream in(orvane::test::dataPath(file));
    std::string line;
    for (int i = 0; i < number; ++i) std::getline(in, line);
    return line;
}

CommandResult seed(const fs::path& home, const std::optional<fs::path>& blocks) {
    Launch launch;
    launch.program = seederExecutable();
    launch.home = home;
    if (blocks) launch.arguments = {blocks->string()};
    return runCommand(launch, 60s);
}

TEST(Seeder, WritesGenesisAndTheFileAndASecondRunChangesNothing) {
    const fs::path home = freshHome();
    const CommandResult genesisOnly = seed(home, std::nullopt);
    EXPECT_EQ(genesisOnly.status, 0) << genesisOnly.err;
    EXPECT_EQ(genesisOnly.out, "Seeded: height 0, tip " + Genesis::buildAlphaBlock().hash + "\n");

    const fs::path branch = orvane::test::dataPath("mined_branch_a.hex");
    // The expected tip is worked out from the same line the seeder reads, so the test holds no
    // hash of its own.
    const std::vector<uint8_t> bytes = orvane::test::unhex(lineOf("mined_branch_a.hex", 1));
    const std::string tip = Block::fromRawData(std::string(bytes.begin(), bytes.end())).hash;
    // Both passes use the same HOME. The first stores block 1; the second finds it there and must
    // still end with status 0 and the same height and tip.
    for (int run = 0; run < 2; ++run) {
        const CommandResult seeded = seed(home, branch);
        EXPECT_EQ(seeded.status, 0) << seeded.err;
        EXPECT_EQ(seeded.out, "Seeded: height 1, tip " + tip + "\n");
    }
}

TEST(Seeder, RefusesABadFileNamingTheLine) {
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
    };
    const Case cases[] = {
        {"a line that is no hex", lineOf("mined_branch_b.hex", 1) + "\nzz\n", "line 2: "},
        {"a block that is no block", "4f52\n", "line 1: "},
        {"a rival of a stored block", lineOf("mined_branch_a.hex", 1) + "\n" + lineOf("mined_branch_b.hex", 1) + "\n",
         "line 2: block 1 was refused"},
    };
    for (const Case& c : cases) {
        // A HOME for each case, so that a block stored by one case cannot change the outcome of
        // the next.
        const fs::path home = freshHome(c.what);
        const fs::path file = home / "blocks.hex";
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the seeder starts.
        std::ofstream(file) << c.content;
        const CommandResult result = seed(home, file);
        EXPECT_EQ(result.status, 1) << c.what;
        // On failure only the last 400 characters are shown: 1000 characters are cut from 600 on.
        // The size test keeps the unsigned subtraction from wrapping when the text is shorter.
        EXPECT_NE(result.err.find("seed_data_dir: " + file.string() + " " + c.expected), std::string::npos)
            << c.what << "\n" << result.err.substr(result.err.size() > 400 ? result.err.size() - 400 : 0);
    }
}

}  // namespace
