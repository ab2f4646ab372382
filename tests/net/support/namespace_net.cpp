/*
 * Builds a private network from ip or unshare commands and runs host programs in it, driven line
 * by line through pipes. create() tries one namespace per host when it may, then a single shared
 * one; start() puts the matching enter command before the host program and waits for its "ready".
 * The returned HostProcess owns the process and the test's pipe ends, and NamespaceNet owns the
 * namespaces and the home directories. Destroy the hosts before the network, because a running
 * process keeps its namespace alive.
 */
#include "namespace_net.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace orvane::test {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
// Applies to each line of an answer and again to the exit after "quit", not to a whole exchange.
constexpr auto kAnswerTimeout = 10s;

// Numbers the networks of this process; together with the process id it keeps namespace names
// apart between parallel test programs.
std::atomic<int> nextNetwork{0};

// Runs a program with its arguments, not through a shell; the exit status and what it wrote.
std::pair<int, std::string> runProgram(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    // The argument array is built before fork, so the child needs no memory allocation between
    // fork and exec. It points into arguments, which must stay unchanged until then.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string output;
    std::array<char, 512> chunk{};
    // Reading ends when the last write end is closed, which is why the parent closes its own copy
    // first. The output is drained before waitpid, since a child with more output than the pipe
    // holds would otherwise block and never exit.
    for (ssize_t got; (got = ::read(pipeFds[0], chunk.data(), chunk.size())) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        output.append(chunk.data(), static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // A failed fork arrives here quickly: with no child holding the write end, the read loop sees
    // end of file at once.
    if (pid < 0) return {-1, "fork failed"};
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that cannot be executed gives 127 from the child's _exit; one ended by a signal
    // gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Runs each command in turn; false with the failing command and its output.
bool runAll(const std::vector<std::vector<std::string>>& commands, std::string& failure) {
    for (const auto& command : commands) {
        const auto [status, output] = runProgram(command);
        if (status != 0) {
            std::string text;
            for (const std::string& word : command) text += (text.empty() ? "" : " ") + word;
            // A silent failure still gets a reason, such as "ip netns add x: exit status 1".
            failure = text + ": " + (output.empty() ? "exit status " + std::to_string(status) : output);
            while (!failure.empty() && failure.back() == '\n') failure.pop_back();
            return false;
        }
    }
    return true;
}

std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Polls without blocking and collects the exit status. False means the time ran out and the
// process is still to be collected.
bool waitForExit(pid_t pid, std::chrono::milliseconds within, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        // An error such as "no such child" also counts as gone, but leaves status as the caller
        // set it.
        if (done < 0 && errno != EINTR) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Ends one process this harness started: politely first, then for good.
void endProcess(pid_t pid, std::chrono::milliseconds grace) {
    // -1 marks a process already collected. It must not reach kill, where -1 addresses every
    // process the caller may signal.
    if (pid <= 0) return;
    int status = 0;
    // No signal is sent during the grace time; the caller must already have given the process a
    // reason to leave, such as a closed input.
    if (waitForExit(pid, grace, status)) return;
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so this wait is for collecting the child, which would otherwise
    // stay as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

HostProcess::~HostProcess() {
    if (input_ >= 0) ::close(input_);  // end of input: the host leaves as on "quit"
    // After a successful quit() pid_ is -1 and this returns at once. The output pipe stays open
    // until the process is gone, so that its last lines do not hit a closed pipe.
    endProcess(pid_, 5s);
    if (output_ >= 0) ::close(output_);
}

void HostProcess::send(const std::string& line) const {
    const std::string text = line + "\n";
    size_t written = 0;
    while (written < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from the first unwritten
        // byte.
        const ssize_t result = ::write(input_, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) continue;
        // A fatal assertion leaves only this function: the test is marked as failed, but the
        // caller runs on.
        ASSERT_GT(result, 0) << "the host does not take input";
        written += static_cast<size_t>(result);
    }
}

std::optional<std::string> HostProcess::readLine(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
        // One read can bring several lines or part of one. After "a\nb\nc" arrives, this call
        // returns "a", the next returns "b" without touching the pipe, and "c" waits in buffered_
        // for its newline.
        if (const size_t end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        // The time left is worked out anew in each round, so interrupted polls and partial lines
        // do not extend the deadline. Less than a millisecond rounds down to 0 and counts as
        // expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd entry{output_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        std::array<char, 4096> chunk{};
        const ssize_t got = ::read(output_, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        // End of file also gives nullopt, at once rather than after the time-out; text without a
        // final newline stays in buffered_.
        if (got <= 0) return std::nullopt;
        buffered_.append(chunk.data(), static_cast<size_t>(got));
    }
}

std::vector<std::string> HostProcess::ask(const std::string& command, bool untilEnd) {
    send(command);
    std::vector<std::string> lines;
    while (auto line = readLine(kAnswerTimeout)) {
        lines.push_back(*line);
        // Without untilEnd the first line is the whole answer. Otherwise lines collect until
        // "end"; when they stop early, those received are returned along with a test failure.
        if (!untilEnd || *line == "end") return lines;
    }
    ADD_FAILURE() << "no complete answer to \"" << command << "\"; standard error:\n" << errors();
    return lines;
}

bool HostProcess::quit() {
    send("quit");
    const auto answer = readLine(kAnswerTimeout);
    // Starting from -1 matters: WIFEXITED is false for it, so a wait that yields no status cannot
    // pass for a clean exit.
    int status = -1;
    const bool exited = waitForExit(pid_, kAnswerTimeout, status);
    // Tells the destructor that the process is collected, so it neither waits for nor signals a
    // number the system may have given to another process.
    if (exited) pid_ = -1;
    return answer == "bye" && exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string HostProcess::errors() const {
    std::ifstream file(errorLog_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string NamespaceNet::address(int index) { return "10.77.0." + std::to_string(11 + index); }

std::unique_ptr<NamespaceNet> NamespaceNet::create(int hosts, std::string& whyNot) {
    // A host that died must fail a write to its input, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<NamespaceNet> net(new NamespaceNet());
    // Process 1234 names its first network "orvt1234n0"; the bridge namespace adds "s" and host 0
    // adds "h0".
    net->prefix_ = "orvt" + std::to_string(::getpid()) + "n" + std::to_string(nextNetwork++);
    std::string asRoot = "not run as root";
    const char* forced = std::getenv("ORVANE_TEST_NETNS");  // "unshare" tries the unprivileged way first
    const bool tryRoot = ::geteuid() == 0 && (forced == nullptr || std::string(forced) != "unshare");
    // A root attempt that fails halfway does not block the second way: its namespaces stay
    // recorded for the destructor, and enterPrefix() prefers the keeper once there is one.
    if (tryRoot && net->setUpNamespaces(hosts, asRoot)) return net;
    std::string unshared;
    if (net->setUpUnshared(hosts, unshared)) return net;
    whyNot = "network namespaces not permitted here: " + asRoot + "; " + unshared;
    return nullptr;
}

bool NamespaceNet::setUpNamespaces(int hosts, std::string& failure) {
    const std::string bridgeNs = prefix_ + "s";
    std::vector<std::vector<std::string>> commands = {{"ip", "netns", "add", bridgeNs}};
    if (!runAll(commands, failure)) return false;
    // Each namespace is recorded right after it is made, so the destructor removes it even when a
    // later command fails.
    switchNamespace_ = bridgeNs;
    commands = {{"ip", "-n", bridgeNs, "link", "add", "br0", "type", "bridge"},
                {"ip", "-n", bridgeNs, "link", "set", "br0", "up"}};
    for (int i = 0; i < hosts; ++i) {
        const std::string hostNs = prefix_ + "h" + std::to_string(i);
        // Namespaces are made at once while the link commands only queue up, so every namespace
        // exists before a cable is led into it.
        if (!runAll({{"ip", "netns", "add", hostNs}}, failure)) return false;
        hostNamespaces_.push_back(hostNs);
        const std::string port = "p" + std::to_string(i);
        commands.push_back({"ip", "-n", hostNs, "link", "set", "lo", "up"});
        // The peer is created directly inside the host's namespace. All hosts can therefore call
        // their end eth0 without a clash, and the short port names only need to differ within the
        // bridge namespace.
        commands.push_back({"ip", "-n", bridgeNs, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", hostNs});
        commands.push_back({"ip", "-n", bridgeNs, "link", "set", port, "master", "br0"});
        commands.push_back({"ip", "-n", bridgeNs, "link", "set", port, "up"});
        commands.push_back({"ip", "-n", hostNs, "addr", "add", address(i) + "/24", "dev", "eth0"});
        commands.push_back({"ip", "-n", hostNs, "link", "set", "eth0", "up"});
    }
    return runAll(commands, failure);
}

bool NamespaceNet::setUpUnshared(int hosts, std::string& failure) {
    const pid_t keeper = ::fork();
    if (keeper == 0) {
        // The keeper's streams go to /dev/null, so it neither writes into the test's output nor
        // holds its pipes open.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("unshare", "unshare", "-rmn", "sleep", "3600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (keeper < 0) {
        failure = "fork failed";
        return false;
    }
    // Set before the wait below, so the destructor also ends a keeper that never got its
    // namespace. From here on enterPrefix() uses nsenter.
    keeper_ = keeper;
    // unshare makes the namespaces, then becomes the sleep: wait for the new network namespace.
    struct stat own {};
    ::stat("/proc/self/ns/net", &own);
    const std::string keeperNs = "/proc/" + std::to_string(keeper) + "/ns/net";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
        struct stat theirs {};
        int status = 0;
        // An early exit means unshare was refused or not found (127). The child is collected by
        // this call, so keeper_ is cleared to keep the destructor from signalling its old number.
        if (::waitpid(keeper, &status, WNOHANG) == keeper) {
            keeper_ = -1;
            failure = "unshare -rmn failed with exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            return false;
        }
        // Until unshare has done its work, the keeper's entry shows the test's own network
        // namespace; a different inode number means the new one is in place.
        if (::stat(keeperNs.c_str(), &theirs) == 0 && theirs.st_ino != own.st_ino) break;
        if (std::chrono::steady_clock::now() > deadline) {
            failure = "unshare -rmn made no network namespace";
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    // An unprivileged namespace may not load device drivers: the addresses go on its own loopback device.
    std::vector<std::vector<std::string>> commands = {concat(enterPrefix(0), {"ip", "link", "set", "lo", "up"})};
    for (int i = 0; i < hosts; ++i) {
        // The index given to enterPrefix() does not matter here, as all hosts share the keeper's
        // namespace; only the address differs.
        commands.push_back(concat(enterPrefix(0), {"ip", "addr", "add", address(i) + "/24", "dev", "lo"}));
    }
    return runAll(commands, failure);
}

std::vector<std::string> NamespaceNet::enterPrefix(int index) const {
    if (keeper_ > 0) {
        // The user namespace is entered too, since it grants the rights over the network one;
        // --preserve-credentials keeps nsenter from changing the user and group ids.
        return {"nsenter", "-t", std::to_string(keeper_), "-U", "-n", "--preserve-credentials"};
    }
    // at() throws for an index beyond the hosts that were created.
    return {"ip", "netns", "exec", hostNamespaces_.at(static_cast<size_t>(index))};
}

NamespaceNet::~NamespaceNet() {
    std::string ignored;
    // Each deletion runs on its own, so one that fails does not keep the others from being tried.
    for (const std::string& hostNs : hostNamespaces_) (void)runAll({{"ip", "netns", "del", hostNs}}, ignored);
    if (!switchNamespace_.empty()) (void)runAll({{"ip", "netns", "del", switchNamespace_}}, ignored);
    if (keeper_ > 0) {
        ::kill(keeper_, SIGKILL);
        // The kill comes first because the sleep would not end by itself within the grace time;
        // this call then collects it.
        endProcess(keeper_, 5s);
    }
}

std::unique_ptr<HostProcess> NamespaceNet::start(int index, const std::vector<std::string>& extraArguments) {
    // The directory depends only on the index, so a host started again on the same network finds
    // the files its earlier run left in HOME.
    const std::filesystem::path hostHome = home_.path() / ("host" + std::to_string(index));
    std::filesystem::create_directories(hostHome);
    const std::string errorLog = (hostHome / "stderr.log").string();
    std::vector<std::string> arguments =
        concat(enterPrefix(index), {ORVANE_NET_TEST_HOST, "--bind", address(index)});
    arguments = concat(arguments, extraArguments);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The inherited HOME is dropped rather than followed by a second entry, because lookups
        // commonly take the first match.
        if (std::string_view(*entry).starts_with("HOME=")) continue;
        environment.emplace_back(*entry);
    }
    environment.push_back("HOME=" + hostHome.string());

    // Both arrays point into the strings of arguments and environment, which must not change until
    // the child has called exec.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    // Close-on-exec keeps these descriptors out of other programs started later. If another host
    // held a copy of this input's write end, closing ours would not signal end of input. The dup2
    // copies in the child do not carry the flag, so the standard streams survive exec.
    int toHost[2];
    int fromHost[2];
    if (::pipe2(toHost, O_CLOEXEC) != 0 || ::pipe2(fromHost, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return nullptr;
    }
    // Opening truncates the log, so errors() shows only the current run of this host.
    const int errorFd = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toHost[0], STDIN_FILENO);
        ::dup2(fromHost[1], STDOUT_FILENO);
        ::dup2(errorFd, STDERR_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(toHost[0]);
    ::close(fromHost[1]);
    ::close(errorFd);
    if (pid < 0) {
        ::close(toHost[1]);
        ::close(fromHost[0]);
        ADD_FAILURE() << "fork failed";
        return nullptr;
    }
    // From here the HostProcess owns the pid and both pipe ends, so returning null below also ends
    // the process and closes them.
    auto host = std::make_unique<HostProcess>(pid, toHost[1], fromHost[0], errorLog);
    const auto ready = host->readLine(kStartTimeout);
    // A time-out or an early exit gives nullopt, which differs from "ready" just as a wrong first
    // line does.
    if (ready != "ready") {
        ADD_FAILURE() << "host " << index << " did not come up; standard error:\n" << host->errors();
        return nullptr;
    }
    return host;
}

}  // namespace orvane::test
