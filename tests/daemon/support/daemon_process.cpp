/*
 * Starts programs with a controlled environment, collects their output from files and finds and
 * ends daemons that detached themselves. A Launch is turned into an argument list and an
 * environment, which Child hands to fork and exec; runCommand wraps this for commands that are
 * expected to end. Waiting is done by polling, and an exit status is stored once read because the
 * kernel gives it out only once. Detached daemons have no Child: they are looked up in /proc by
 * program and HOME, and their status can be read only if this process became their reaper before
 * they were orphaned.
 */
#include "daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "testkit/TestProcess.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace orvane::daemontest {
namespace {

namespace fs = std::filesystem;

// The inherited entries that the launch decides are left out first, because a name listed twice
// would leave it to the program which value counts. HOME is dropped even when the launch gives
// none, so the child then runs without it.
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
    // Root may make a network namespace directly. Another user needs a user namespace as well, in
    // which it is mapped to root.
    if (geteuid() == 0) return {"unshare", "--net"};
    return {"unshare", "--map-root-user", "--net"};
}

// Builds the words from the outside in: wrapper, unshare, shell, program, arguments. With a
// network of its own, a setup S and the argument "start", root gets: unshare --net sh -c 'S &&
// exec "$0" "$@"' program start. The shell sees the program as $0 and "start" as $@, so neither is
// parsed as shell text, and a failing setup keeps the program from running.
std::vector<std::string> commandLine(const Launch& launch) {
    std::vector<std::string> words = launch.wrapper;
    if (launch.ownNetwork) {
        const std::vector<std::string> prefix = ownNetworkPrefix();
        words.insert(words.end(), prefix.begin(), prefix.end());
    }
    if (launch.ownNetwork && !launch.networkSetup.empty()) {
        // The shell runs the setup inside the namespace, then becomes the program.
        words.insert(words.end(), {"sh", "-c", launch.networkSetup + " && exec \"$0\" \"$@\""});
    }
    words.push_back(launch.program.string());
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    return words;
}

// The pointers borrow the strings' own buffers, so `texts` must outlive the result and stay
// unchanged until exec. The null at the end is how exec finds the end of the list.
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
    // A descriptor made by dup2 does not inherit close-on-exec, so the standard streams survive
    // the exec while the originals close by themselves.
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // 126 and 127 follow the shell's convention for a command that could not be run or was not
    // found. _exit skips the exit handlers and the buffered output copied from the test process,
    // which would otherwise be written twice.
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    // The test program blocks nothing, but let the child start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The search for `program` uses the PATH of this process, not the one in `envp`. A replaced
    // PATH therefore takes effect only for what the started program looks up itself.
    execvpe(program, argv.data(), envp.data());
    _exit(127);
}

// Gives a name usable as one directory: "Seeder.A b" becomes "Seeder_A_b". Names that differ only
// in punctuation become the same. The cast is needed because isalnum is undefined for negative
// char values.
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

// A second call in the same test with the same suffix deletes the first directory and its content,
// so a test that needs two homes at once must pass different suffixes.
fs::path freshHome(const std::string& suffix) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "home";
    fs::path home = testkit::testHome() / sanitized(name + suffix);
    fs::remove_all(home);
    fs::create_directories(home);
    return home;
}

// Finds out by trying: `true` is run in a new network namespace, once per process, and the answer
// is kept for later calls.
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
        // An empty optional is not equal to 0, so a probe that hangs for 10 s counts as a refusal
        // too and is reported as status -1 if it wrote no error text.
        if (status == 0) return std::nullopt;
        std::string reason = child.err();
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        if (reason.empty()) reason = "unshare --net ended with status " + std::to_string(status.value_or(-1));
        return reason;
    }();
    return refusal;
}

// The serial number goes up with each Child in this process, so several children can share one
// output directory without overwriting each other's files.
Child::Child(const Launch& launch, const fs::path& outputDirectory, bool combined) {
    static int serial = 0;
    ++serial;
    outPath_ = outputDirectory / ("child" + std::to_string(serial) + ".out");
    errPath_ = combined ? outPath_ : outputDirectory / ("child" + std::to_string(serial) + ".err");
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = combined ? out : open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The strings and pointer lists are made before the fork, since allocating memory is not
    // allowed between fork and exec. They live until the constructor returns, which is long enough
    // because the child has its own copy.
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

// Once the status is known the process has been reaped and its id may belong to another one, so
// the signal goes out only before that. The wait after SIGKILL keeps a zombie from staying behind.
Child::~Child() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        static_cast<void>(waitExit(10s));
    }
}

std::optional<int> Child::waitExit(std::chrono::milliseconds limit) {
    return reapChild(pid_, status_, limit);
}

// A stored status is returned without asking again, as a second waitpid for the same child would
// fail. The test on `pid` also keeps the -1 of a failed fork away from waitpid, where it would
// mean any child. A process that exits with 3 gives 3; one ended by SIGKILL (9) gives 137.
std::optional<int> reapChild(pid_t pid, std::optional<int>& status, std::chrono::milliseconds limit) {
    if (status || pid <= 0) return status;
    static_cast<void>(eventually(
        [&] {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) != pid) return false;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        },
        limit));
    return status;
}

// A limit of 0 ms still checks once, because eventually() tries the condition before it looks at
// the clock. If the process has ended, this call reaps it.
bool Child::running() { return !waitExit(0ms); }

void Child::signal(int number) const {
    if (pid_ > 0 && !status_) kill(pid_, number);
}

std::string Child::out() const { return readFile(outPath_); }
std::string Child::err() const { return readFile(errPath_); }

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return out().find(text) != std::string::npos; }, limit);
}

// The output directory is made inside the launch's HOME, so HOME exists before the program runs; a
// test that needs it absent must use Child with another directory. On a time-out the result holds
// status -1 and the output so far, and the child is killed when this function returns.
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

int runningPid(const fs::path& home) {
    int pid = 0;
    static_cast<void>(eventually(
        [&] {
            std::smatch match;
            // The output needs a named variable because `match` keeps iterators into it.
            const std::string out = runNodeCommand(home, "status").out;
            if (!std::regex_search(out, match, std::regex(R"(^\[OK\] Orvane Node is RUNNING \(PID (\d+)\)\n$)"))) {
                return false;
            }
            pid = std::stoi(match[1]);
            return true;
        },
        30s));
    return pid;
}

// Reads to the end of the stream instead of asking for the size, which matters for /proc files,
// whose reported size is 0.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string silentAddressSetup() {
    // The /24 on silent0 covers kSilentAddress, so packets to it leave through that link. The
    // commands are joined with &&, so the first one that fails stops the rest.
    return std::string("ip link add silent0 type veth peer name silent1 && ip addr add 198.18.5.1/24 dev silent0 && "
                       "ip link set silent0 up && ip link set silent1 up && ip neigh add ") +
           kSilentAddress + " lladdr 02:00:00:00:00:99 dev silent0 nud permanent";
}

bool dialPending(pid_t pid, const std::string& ip, int port) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) return false;
    // /proc/<pid>/net/tcp writes an IPv4 address as its 32-bit word in host
    // order, the port in hex; state 02 is SYN_SENT.
    char remote[32];
    std::snprintf(remote, sizeof remote, " %08X:%04X 02 ", address.s_addr, static_cast<unsigned>(port));
    return readFile(fs::path("/proc") / std::to_string(pid) / "net" / "tcp").find(remote) != std::string::npos;
}

void writeAddressBook(const fs::path& home, const std::vector<std::string>& addresses) {
    fs::create_directories(home / ".orvane");
    std::ofstream book(home / ".orvane" / "peers.wpk");
    for (const std::string& address : addresses) book << address << '\n';
}

std::optional<std::string> sanitizerReportIn(const std::string& text) {
    static const std::regex report(
        R"((ERROR|WARNING): (Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|: runtime error: )");
    std::smatch match;
    if (!std::regex_search(text, match, report)) return std::nullopt;
    // Widens the match to its whole line. In "ok\na.cpp:3: runtime error: x\n" the newline before
    // the match is at 2, so the line starts at 3 and runs to the next newline. Without a newline
    // before it the line starts at 0; without one after it, it runs to the end of the text.
    const size_t begin = text.rfind('\n', static_cast<size_t>(match.position(0)));
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(from, text.find('\n', from) - from);
}

std::vector<pid_t> nodesUnder(const fs::path& home) {
    std::error_code error;
    // The exe link in /proc holds a resolved path, so the configured path must be resolved as well
    // before the two can be equal.
    const fs::path program = fs::canonical(nodeExecutable(), error);
    const std::string homeVariable = "HOME=" + home.string();
    std::vector<pid_t> nodes;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // A process that has gone, or whose link may not be read, is skipped. The test of `error`
        // matters when both paths are empty after failures and would compare as equal.
        if (fs::read_symlink(entry.path() / "exe", error) != program || error) continue;
        std::istringstream environment(readFile(entry.path() / "environ"));
        // The entries in environ are separated by null characters. The whole entry is compared, so
        // a HOME that merely begins with the same path does not count.
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == homeVariable) {
                nodes.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return nodes;
}

namespace {

struct Ending {
    bool ended = false;
    std::optional<int> status;  // known only for a process this one reaps
};

// Waits until `pid` has ended; its status when it was a child (or an
// adopted orphan) of this process.
Ending waitForEnd(pid_t pid, std::chrono::milliseconds limit) {
    Ending ending;
    static_cast<void>(eventually(
        [&] {
            int raw = 0;
            // waitpid gives the id for a child that has ended, 0 for one still running and -1 for
            // a process that is not a child. In the last case signal 0, which is only a check and
            // is not delivered, tells whether the process still exists, and the status stays
            // unknown.
            const pid_t reaped = waitpid(pid, &raw, WNOHANG);
            if (reaped == pid) {
                ending = {true, WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw)};
            } else if (reaped < 0) {
                ending.ended = kill(pid, 0) != 0;
            }
            return ending.ended;
        },
        limit));
    return ending;
}

}  // namespace

void stopAnyDaemon(const fs::path& home) {
    // The list is taken before the stop command, since a node that has ended can no longer be
    // found in /proc but its status must still be read.
    const std::vector<pid_t> nodes = nodesUnder(home);
    if (!nodes.empty()) {
        Launch stop;
        stop.arguments = {"stop"};
        stop.home = home;
        // The command's own result is dropped: the loop below judges by what became of each
        // process.
        static_cast<void>(runCommand(stop, 90s));
    }
    for (const pid_t pid : nodes) {
        Ending ending = waitForEnd(pid, 1s);
        if (!ending.ended) {
            // "stop" signals only the lock's holder; any other node under this HOME is a fault.
            ADD_FAILURE() << "node " << pid << " under " << home << " was still running after \"stop\"";
            kill(pid, SIGTERM);
            ending = waitForEnd(pid, 30s);
        }
        if (!ending.ended) {
            ADD_FAILURE() << "node " << pid << " under " << home << " had to be killed";
            kill(pid, SIGKILL);
            ending = waitForEnd(pid, 10s);
        }
        // A node that had to be killed is reported here again with 137 if it was reaped by this
        // process. Without a known status there is nothing to judge.
        if (ending.status && *ending.status != 0) {
            ADD_FAILURE() << "node " << pid << " under " << home << " ended with status " << *ending.status;
        }
    }
    // Read only after the nodes have been waited for, so that a report written at exit, such as
    // one on leaks, is included. This runs even if no node was found, as one may have ended
    // earlier.
    const std::string log = readFile(home / ".orvane" / "orvane_debug.log");
    if (const auto report = sanitizerReportIn(log)) {
        ADD_FAILURE() << "sanitizer report in the daemon log under " << home << ": " << *report << "\n" << log;
    }
}

void adoptDetachedDaemons() {
    // The kernel hands orphaned descendants to the nearest subreaper instead of init, which makes
    // waitpid work for a daemon after its double fork. The result is kept, so after a failure each
    // later call fails its test too.
    static const bool adopted = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    if (!adopted) ADD_FAILURE() << "cannot become the reaper of detached daemons";
}

// Make the guard before starting a daemon: an orphan that already went to another reaper does not
// come back to this process.
DaemonGuard::DaemonGuard(fs::path home) : home_(std::move(home)) { adoptDetachedDaemons(); }

}  // namespace orvane::daemontest
