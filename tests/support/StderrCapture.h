// Captures standard error of the whole process (file descriptor 2, so both
// std::cerr and fprintf(stderr) are caught) for tests that check exact log
// lines or keep a noisy call quiet. From construction to destruction
// everything written to fd 2 goes to an unlinked temporary file. A capture
// made inside another takes the output until it ends; each is ended by the
// thread that made it, inner ones first.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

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

// Everything `call` writes to standard error; what it throws passes through
// and the capture ends all the same.
template <typename Call>
[[nodiscard]] std::string stderrOf(Call&& call) {
    const StderrCapture capture;
    call();
    return capture.text();
}

}  // namespace orvane::test
