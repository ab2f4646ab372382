// Real nodes side by side on a private network: a set of hosts with the
// addresses 10.77.0.11, 10.77.0.12, ... on one /24, each running the test
// host program (orvane_net_test_host) with its own HOME. As root every host
// gets a network namespace of its own, joined to the others by veth pairs
// on a bridge that lives in one more namespace; otherwise all hosts share
// one namespace made by `unshare -rmn`, each with its own address on that
// namespace's loopback device (ORVANE_TEST_NETNS=unshare picks this way
// even for root). Nothing
// is reachable from these namespaces but each other, and nothing of them
// is left once the object goes. When neither way is permitted, create()
// says why and the test skips.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_data.h"

namespace orvane::test {

// One running host program, spoken to over its standard input and output.
class HostProcess {
public:
    HostProcess(pid_t pid, int input, int output, std::string errorLog) noexcept
        : pid_(pid), input_(input), output_(output), errorLog_(std::move(errorLog)) {}
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Writes one command line.
    void send(const std::string& line) const;
    // The next line it writes, or nullopt when none comes within the time.
    [[nodiscard]] std::optional<std::string> readLine(std::chrono::milliseconds within);
    // Sends `command` and returns the lines of its answer: one line, or up to and including "end".
    [[nodiscard]] std::vector<std::string> ask(const std::string& command, bool untilEnd = false);
    // Sends "quit" and waits for the process to leave; true when it answered "bye" and exited with 0.
    [[nodiscard]] bool quit();
    // What the program wrote to standard error so far.
    [[nodiscard]] std::string errors() const;

private:
    pid_t pid_;
    int input_;
    int output_;
    std::string errorLog_;
    std::string buffered_;
};

class NamespaceNet {
public:
    // A private network for `hosts` hosts; null, with the reason in `whyNot`, when the system refuses.
    [[nodiscard]] static std::unique_ptr<NamespaceNet> create(int hosts, std::string& whyNot);
    ~NamespaceNet();
    NamespaceNet(const NamespaceNet&) = delete;
    NamespaceNet& operator=(const NamespaceNet&) = delete;

    // True when all hosts share one namespace (the unprivileged way), so
    // that each host's interfaces also hold the others' addresses.
    [[nodiscard]] bool sharesOneNamespace() const noexcept { return keeper_ > 0; }
    // The address of host `index` (0-based).
    [[nodiscard]] static std::string address(int index);
    // Starts the host program as host `index` with `extraArguments` and waits for its "ready";
    // null (with a failed expectation) when it does not come up.
    [[nodiscard]] std::unique_ptr<HostProcess> start(int index, const std::vector<std::string>& extraArguments);

private:
    NamespaceNet() = default;
    // The command prefix that runs a program inside host `index`'s network.
    [[nodiscard]] std::vector<std::string> enterPrefix(int index) const;
    [[nodiscard]] bool setUpNamespaces(int hosts, std::string& failure);
    [[nodiscard]] bool setUpUnshared(int hosts, std::string& failure);

    TemporaryHome home_;  // the hosts' HOMEs and logs live below it
    std::string prefix_;  // names of this object's namespaces
    std::vector<std::string> hostNamespaces_;  // as root: one per host
    std::string switchNamespace_;               // as root: holds the bridge
    pid_t keeper_ = -1;                         // without root: the process that holds the shared namespace
};

}  // namespace orvane::test
