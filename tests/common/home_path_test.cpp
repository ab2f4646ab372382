/*
 * Checks where the data directory ends up, as decided by HOME and by the path in the database
 * section of config.wpk. The tests set up a temporary home, write the configuration if there is
 * one, then call getHomePath and compare the path, the directory on disk and the lines on stderr.
 * HOME, the current directory and stderr belong to the whole process, so these tests must not run
 * side by side in threads.
 */
#include "common/HomePath.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/StderrCapture.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using orvane::test::TemporaryHome;

// Replaces every "{H}" with the home directory and "{D}" with a custom base under it.
std::string expand(std::string text, const fs::path& home) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{H}", home.string()},
                                     std::pair<std::string, std::string>{"{D}", (home / "custom").string()}}) {
        // The search goes on behind the inserted value, so a value that contained its own key
        // could not loop forever.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// Creates the parent directories first, because an ofstream does not create them and would fail
// without a word.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(HomePath, ConfigurationRules) {
    // Still holds the {D} placeholder; it is expanded for each case, since each has its own
    // temporary home.
    const std::string kCustom = "[DATA] Using custom database path: {D}/.orvane\n";
    // A path counts only under an exact "[database]" header and with a lower-case key. Spaces and
    // carriage returns around it are dropped, tabs are not. Empty values are ignored. With two
    // paths, both are reported on stderr and the second one is used.
    const struct {
        const char* name;
        std::optional<std::string> config;  // nothing: no file at all
        std::string expectedDirectory;
        std::string expectedStderr;
    } cases[] = {
        {"no configuration", std::nullopt, "{H}/.orvane", ""},
        {"path in the database section", "[database]\npath={D}\n", "{D}/.orvane", kCustom},
        {"blanks and carriage returns around", "  [database]  \r\n   path=   {D}  \r\n", "{D}/.orvane", kCustom},
        {"last line without a line feed", "[database]\npath={D}", "{D}/.orvane", kCustom},
        {"other keys, comments and empty lines stay in the section", "[database]\n# note\nsize=1\n\npath={D}\n",
         "{D}/.orvane", kCustom},
        {"blank before the equals sign", "[database]\npath ={D}\n", "{D}/.orvane", kCustom},
        {"blanks around the equals sign", "[database]\npath = {D}\n", "{D}/.orvane", kCustom},
        {"a leading ~/ is HOME", "[database]\npath=~/custom\n", "{D}/.orvane", kCustom},
        {"upper-case key", "[database]\nPATH={D}\n", "{H}/.orvane", ""},
        {"empty values", "[database]\npath=\npath=   \r\n", "{H}/.orvane", ""},
        {"tab is not a blank", "[database]\n\tpath={D}\n", "{H}/.orvane", ""},
        {"before any section", "path={D}\n[database]\n", "{H}/.orvane", ""},
        {"inside another section", "[database]\n[network]\npath={D}\n", "{H}/.orvane", ""},
        {"upper-case header closes the section", "[database]\n[Database]\npath={D}\n", "{H}/.orvane", ""},
        {"later path wins", "[database]\npath={D}/a\npath={D}/b\n", "{D}/b/.orvane",
         "[DATA] Using custom database path: {D}/a/.orvane\n[DATA] Using custom database path: {D}/b/.orvane\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryHome home;
        // Without a configuration nothing is created here, so the default directory found below
        // was made by getHomePath.
        if (c.config) writeFile(home.path() / ".orvane" / "config.wpk", expand(*c.config, home.path()));

        // Starts after the setup, so only output from the calls below is captured.
        const orvane::test::StderrCapture capture;
        const std::string path = getHomePath("debug.wpk");
        // Compared before getHomePath is called again, so the expected text covers one call.
        EXPECT_EQ(capture.text(), expand(c.expectedStderr, home.path()));

        const std::string directory = expand(c.expectedDirectory, home.path());
        // With {D} as the path, the result is home/custom/.orvane/debug.wpk: ".orvane" is added to
        // a configured directory just as it is to HOME.
        EXPECT_EQ(path, directory + "/debug.wpk");
        EXPECT_TRUE(fs::is_directory(directory));
        EXPECT_EQ(getHomePath(""), directory) << "no trailing slash for the directory itself";
    }
}

// A configured directory the node cannot use is refused with one line that
// says what is wrong, and the default directory is never used in its place
// (the node would run on a new empty store and leave the real one unused).
TEST(HomePath, AnUnusableConfiguredDirectoryIsRefusedNotReplaced) {
    const struct {
        const char* name;
        std::string config;
        std::string problem;  // the start of the one line
    } cases[] = {
        {"an existing file on the way", "[database]\npath={H}/file/sub\n",
         "config.wpk: the data directory {H}/file/sub/.orvane cannot be used: "},
        {"another user's home", "[database]\npath=~root/x\n",
         "config.wpk: path=~root/x names another user's home; write the directory in full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryHome home;
        // A regular file where the first case needs a directory, so nothing can be created below
        // it.
        writeFile(home.path() / "file", "x");
        writeFile(home.path() / ".orvane" / "config.wpk", expand(c.config, home.path()));

        const orvane::test::StderrCapture capture;
        // Stays empty if nothing is thrown, and the prefix check below then fails.
        std::string thrown;
        try {
            (void)getHomePath("peers.wpk");
        } catch (const std::runtime_error& error) {
            thrown = error.what();
        }
        // Only the start is compared; the first case's message goes on after its colon with a
        // reason that is not fixed here.
        EXPECT_TRUE(thrown.starts_with(expand(c.problem, home.path()))) << thrown;
        // The same problem can be asked for without an exception, and the text must match in full.
        EXPECT_EQ(orvane::dataDirectoryProblem(), thrown);
        EXPECT_EQ(capture.text().find("default"), std::string::npos) << capture.text();
        // The default directory exists anyway, because it holds config.wpk, so the check is for
        // the file.
        EXPECT_FALSE(fs::exists(home.path() / ".orvane" / "peers.wpk"));
    }
}

// The default configuration leads to custom, and the one found there points on to elsewhere.
// Following it as well would make the data directory depend on a chain of files.
TEST(HomePath, OnlyTheDefaultDirectorysConfigurationCounts) {
    const TemporaryHome home;
    writeFile(home.path() / ".orvane" / "config.wpk", expand("[database]\npath={D}\n", home.path()));
    writeFile(home.path() / "custom" / ".orvane" / "config.wpk", expand("[database]\npath={H}/elsewhere\n", home.path()));
    // Keeps the line about the custom path out of the test output.
    const orvane::test::StderrCapture quiet;
    EXPECT_EQ(getHomePath("orvane"), (home.path() / "custom" / ".orvane" / "orvane").string());
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere"));
}

TEST(HomePath, UnsetHomeMeansTheCurrentDirectory) {
    const TemporaryHome home;
    const fs::path previous = fs::current_path();
    // The expected path is relative, so the test moves into the temporary home first; otherwise
    // .orvane would be created wherever the tests were started.
    fs::current_path(home.path());
    unsetenv("HOME");
    EXPECT_EQ(getHomePath("debug.wpk"), "./.orvane/debug.wpk");
    EXPECT_TRUE(fs::is_directory(home.path() / ".orvane"));
    // The current directory outlives the test, and later tests would otherwise start inside this
    // temporary home.
    fs::current_path(previous);
}

TEST(HomePath, EmptyHomeMeansTheCurrentDirectory) {
    const TemporaryHome home;
    const fs::path previous = fs::current_path();
    fs::current_path(home.path());
    // The 1 overwrites the existing value. An empty HOME is still set, so getenv returns an empty
    // string and not null; taken as it is, it would give "/.orvane" at the root.
    setenv("HOME", "", 1);
    EXPECT_EQ(getHomePath("debug.wpk"), "./.orvane/debug.wpk");
    EXPECT_TRUE(fs::is_directory(home.path() / ".orvane"));
    fs::current_path(previous);
}

TEST(HomePath, DataDirectoryThatCannotBeCreatedThrows) {
    const TemporaryHome home;
    writeFile(home.path() / "file", "x");
    // HOME names a regular file, so .orvane cannot be created below it. Without a configuration
    // the error arrives as a filesystem_error, which is also a runtime_error.
    setenv("HOME", (home.path() / "file").c_str(), 1);
    EXPECT_THROW((void)getHomePath("debug.wpk"), fs::filesystem_error);
}

}  // namespace
