#include "common/HomePath.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(HomePath, ConfigurationRules) {
    const std::string kCustom = "[DATA] Using custom database path: {D}/.orvane\n";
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
        {"blank before the equals sign", "[database]\npath ={D}\n", "{H}/.orvane", ""},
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
        if (c.config) writeFile(home.path() / ".orvane" / "config.wpk", expand(*c.config, home.path()));

        const orvane::test::StderrCapture capture;
        const std::string path = getHomePath("debug.wpk");
        EXPECT_EQ(capture.text(), expand(c.expectedStderr, home.path()));

        const std::string directory = expand(c.expectedDirectory, home.path());
        EXPECT_EQ(path, directory + "/debug.wpk");
        EXPECT_TRUE(fs::is_directory(directory));
        EXPECT_EQ(getHomePath(""), directory) << "no trailing slash for the directory itself";
    }
}

TEST(HomePath, UnusableCustomDirectoryFallsBackToTheDefault) {
    const TemporaryHome home;
    writeFile(home.path() / "file", "x");
    writeFile(home.path() / ".orvane" / "config.wpk", expand("[database]\npath={H}/file/sub\n", home.path()));

    const orvane::test::StderrCapture capture;
    EXPECT_EQ(getHomePath("peers.wpk"), (home.path() / ".orvane" / "peers.wpk").string());
    const std::string diagnostics = capture.text();
    EXPECT_TRUE(diagnostics.starts_with("[DATA] Error reading config.wpk: ")) << diagnostics;
    EXPECT_TRUE(diagnostics.ends_with(", using default path\n")) << diagnostics;
}

TEST(HomePath, OnlyTheDefaultDirectorysConfigurationCounts) {
    const TemporaryHome home;
    writeFile(home.path() / ".orvane" / "config.wpk", expand("[database]\npath={D}\n", home.path()));
    writeFile(home.path() / "custom" / ".orvane" / "config.wpk", expand("[database]\npath={H}/elsewhere\n", home.path()));
    const orvane::test::StderrCapture quiet;
    EXPECT_EQ(getHomePath("orvane"), (home.path() / "custom" / ".orvane" / "orvane").string());
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere"));
}

TEST(HomePath, UnsetHomeMeansTheCurrentDirectory) {
    const TemporaryHome home;
    const fs::path previous = fs::current_path();
    fs::current_path(home.path());
    unsetenv("HOME");
    EXPECT_EQ(getHomePath("debug.wpk"), "./.orvane/debug.wpk");
    EXPECT_TRUE(fs::is_directory(home.path() / ".orvane"));
    fs::current_path(previous);
}

TEST(HomePath, DataDirectoryThatCannotBeCreatedThrows) {
    const TemporaryHome home;
    writeFile(home.path() / "file", "x");
    setenv("HOME", (home.path() / "file").c_str(), 1);
    EXPECT_THROW((void)getHomePath("debug.wpk"), fs::filesystem_error);
}

}  // namespace
