// Captures standard error of the whole process (file descriptor 2, so both
// std::cerr and fprintf(stderr) are caught) for tests that check exact log
// lines. From construction to destruction everything written to fd 2 goes
// to an unlinked temporary file; one capture at a time, on the test's thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace orvane::testkit {

class StderrCapture {
public:
    // Starts the capture; throws std::runtime_error when fd 2 cannot be redirected.
    StderrCapture();
    // Puts the original standard error back.
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far (the capture goes on).
    [[nodiscard]] std::string text() const;
    // The same split at line feeds; a final unterminated line is kept.
    [[nodiscard]] std::vector<std::string> lines() const;

private:
    struct FileCloser {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> capture_;
    int savedStderr_ = -1;
};

}  // namespace orvane::testkit
