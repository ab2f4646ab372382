/*
 * Checks that replacing a file swaps its whole content through a temporary file beside it, named
 * with ".tmp" added. OpenFailed means that the temporary file could not be opened, WriteFailed
 * that a later step failed; in both cases the target keeps what it had.
 */
#include "common/FileReplace.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_data.h"

namespace {

using orvane::FileReplaceResult;
using orvane::replaceFileContents;

namespace fs = std::filesystem;
using orvane::test::TemporaryHome;

// A missing file also reads as empty text, so an empty result does not prove that the file exists.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// test goes on.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(FileReplace, ReplacesWholeAndLeavesNoTemporaryFile) {
    const TemporaryHome home;
    const fs::path file = home.path() / "list";
    writeFile(file, "a much longer old text that must not leave a tail\n");
    writeFile(home.path() / "list.tmp", "left over by a crash");

    EXPECT_EQ(replaceFileContents(file.string(), "new\n"), FileReplaceResult::Replaced);
    EXPECT_EQ(contentsOf(file), "new\n");
    EXPECT_FALSE(fs::exists(home.path() / "list.tmp"));

    EXPECT_EQ(replaceFileContents(file.string(), ""), FileReplaceResult::Replaced);
    // file_size throws on a missing file, so this also shows that empty content leaves a file in
    // place.
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(FileReplace, FailuresKeepTheOldFile) {
    const TemporaryHome home;

    // No directory to create the temporary file in.
    EXPECT_EQ(replaceFileContents((home.path() / "missing" / "list").string(), "x"), FileReplaceResult::OpenFailed);

    // A link planted at the temporary name is not followed.
    const fs::path file = home.path() / "list";
    const fs::path victim = home.path() / "victim";
    writeFile(file, "old\n");
    writeFile(victim, "victim\n");
    fs::create_symlink(victim, home.path() / "list.tmp");
    EXPECT_EQ(replaceFileContents(file.string(), "new\n"), FileReplaceResult::OpenFailed);
    EXPECT_EQ(contentsOf(file), "old\n");
    EXPECT_EQ(contentsOf(victim), "victim\n");
    // Removes the link itself, not the file it points to.
    fs::remove(home.path() / "list.tmp");

    // The rename cannot replace a non-empty directory at the target.
    const fs::path directory = home.path() / "occupied";
    fs::create_directories(directory / "inside");
    // Here the temporary file can be created, so the failure comes at the rename, and the
    // temporary file must be gone afterwards.
    EXPECT_EQ(replaceFileContents(directory.string(), "new\n"), FileReplaceResult::WriteFailed);
    EXPECT_TRUE(fs::is_directory(directory / "inside"));
    EXPECT_FALSE(fs::exists(home.path() / "occupied.tmp"));
}

}  // namespace
