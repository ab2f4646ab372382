#include "daemon_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "testkit/TestProcess.h"

extern char** environ;

namespace orvane::daemontest {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> environmentFor(const Launch& launch) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.starts_with("HOME=")) continue;
        if (launch.pathVariable && variable.starts_with("PATH=")) continue;
        if (variable.starts_with("ORVANE_NO_UPNP=")) continue;
        variables.push_back(variable);
    }
    // No multicast search may leave a namespace the test did not make.
    if (!launch.portMapping || !launch.ownNetwork) variables.push_back("ORVANE_NO_UPNP=1");
    if (launch.home) variables.push_back("HOME=" + launch.home->string());
    if (launch.pathVariable) variables.push_back("PATH=" + *launch.pathVariable);
    return variables;
}

// The unshare arguments that give a process a network namespace of its own.
std::vector<std::string> ownNetworkPrefix() {
    if (geteuid() == 0) return {"unshare", "--net"};
    return {"unshare", "--map-root-user", "--net"};
}

std::vector<std::string> commandLine(const Launch& launch) {
    std::vector<std::string> words = launch.wrapper;
    if (launch.ownNetwork) {
        const std::vector<std::string> prefix = ownNetworkPrefix();
        words.insert(words.end(), prefix.begin(), prefix.end());
    }
    words.push_back(launch.program.string());
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    return words;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execChild(const fs::path& workingDirectory, int out, int err, std::vector<char*>& argv,
                            std::vector<char*>& envp, const char* program) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    // The test program blocks nothing, but let the child start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(program, argv.data(), envp.data());
    _exit(127);
}

std::string sanitized(std::string text) {
    for (char& c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return text;
}

}  // namespace

fs::path nodeExecutable() { return ORVANE_NODE_EXECUTABLE; }
fs::path seederExecutable() { return ORVANE_SEEDER_EXECUTABLE; }
fs::path probeExecutable() { return ORVANE_PROBE_EXECUTABLE; }

fs::path freshHome(const std::string& suffix) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "home";
    fs::path home = testkit::testHome() / sanitized(name + suffix);
    fs::remove_all(home);
    fs::create_directories(home);
    return home;
}

std::optional<std::string> namespaceRefusal() {
    static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
        const fs::path directory = testkit::testHome() / "namespace_probe";
        fs::create_directories(directory);
        Launch probe;
        probe.program = "true";
        probe.ownNetwork = true;
        probe.home = directory;
        Child child(probe, directory);
        const std::optional<int> status = child.waitExit(10s);
        if (status == 0) return std::nullopt;
        std::string reason = child.err();
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        if (reason.empty()) reason = "unshare --net ended with status " + std::to_string(status.value_or(-1));
        return reason;
    }();
    return refusal;
}

Child::Child(const Launch& launch, const fs::path& outputDirectory, bool combined) {
    static int serial = 0;
    ++serial;
    outPath_ = outputDirectory / ("child" + std::to_string(serial) + ".out");
    errPath_ = combined ? outPath_ : outputDirectory / ("child" + std::to_string(serial) + ".err");
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = combined ? out : open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> words = commandLine(launch);
    std::vector<std::string> variables = environmentFor(launch);
    std::vector<char*> argv = pointers(words);
    std::vector<char*> envp = pointers(variables);
    pid_ = fork();
    if (pid_ == 0) execChild(launch.workingDirectory, out, err, argv, envp, words.front().c_str());
    close(out);
    if (!combined) close(err);
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        static_cast<void>(waitExit(10s));
    }
}

std::optional<int> Child::waitExit(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    static_cast<void>(eventually(
        [&] {
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        },
        limit));
    return status_;
}

bool Child::running() { return !waitExit(0ms); }

void Child::signal(int number) const {
    if (pid_ > 0 && !status_) kill(pid_, number);
}

std::string Child::out() const { return readFile(outPath_); }
std::string Child::err() const { return readFile(errPath_); }

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, limit);
}

CommandResult runCommand(const Launch& launch, std::chrono::milliseconds limit) {
    const fs::path directory = launch.home.value_or(testkit::testHome()) / "command_output";
    fs::create_directories(directory);
    Child child(launch, directory);
    const std::optional<int> status = child.waitExit(limit);
    if (!status) ADD_FAILURE() << "command did not end in time: " << launch.program;
    return CommandResult{status.value_or(-1), child.out(), child.err()};
}

CommandResult runNodeCommand(const fs::path& home, const std::string& command) {
    Launch launch;
    launch.arguments = {command};
    launch.home = home;
    return runCommand(launch);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void stopAnyDaemon(const fs::path& home) {
    const CommandResult status = runNodeCommand(home, "status");
    std::smatch match;
    if (!std::regex_search(status.out, match, std::regex(R"(RUNNING \(PID (\d+)\))"))) return;
    const pid_t pid = std::stoi(match[1]);
    static_cast<void>(runNodeCommand(home, "stop"));
    const auto stopped = [&] { return runNodeCommand(home, "status").out.find("STOPPED") != std::string::npos; };
    if (eventually(stopped, 20s)) return;
    kill(pid, SIGKILL);
    static_cast<void>(eventually(stopped, 10s));
}

}  // namespace orvane::daemontest
