/*
 * Builds a private network out of `ip` commands and runs a small UPnP gateway inside it.
 * GatewayLink makes the two namespaces, and FakeGateway starts a thread that enters one of them
 * and serves there until it is told to stop. A client's path runs from the search answer to the
 * description URL it names, and from there to the control URL, where the configured behaviour
 * picks the reply. That one thread handles searches and HTTP requests in turn, while the test
 * reads the results through state guarded by mutex_. Call ready() before sending anything.
 */
#include "upnp_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <regex>

namespace orvane::test {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSsdpPort = 1900;
constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr uint16_t kHttpPort = 49152;
constexpr uint16_t kClosedPort = 49153;  // nothing listens here
constexpr const char* kConnectionService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Runs a program (not through a shell); its exit status and what it wrote.
std::pair<int, std::string> runProgram(std::vector<std::string> arguments) {
    int output[2];
    // O_CLOEXEC keeps these descriptors out of the executed program; the copies dup2 makes on
    // stdout and stderr do not inherit the flag and stay open.
    if (::pipe2(output, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, which is taken by value because execvp
    // wants writable char pointers. The list must end with a null.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    // Output is drained before waitpid: a child that filled the pipe would block in its write and
    // never exit if the parent waited first.
    std::string text;
    std::array<char, 512> chunk{};
    for (ssize_t got; (got = ::read(output[0], chunk.data(), chunk.size())) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(chunk.data(), static_cast<size_t>(got));
    }
    ::close(output[0]);
    // A failed fork can be reported this late because the write end is closed by then, so the loop
    // above met the end of the pipe at once.
    if (pid < 0) return {-1, "fork failed"};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // A program ended by a signal gives -1; one that could not be executed gives the 127 of the
    // child's _exit.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Owns one descriptor and closes it on every way out of a scope. A negative value is accepted and
// never closed, so the result of a failed socket or accept4 can be wrapped first and checked
// afterwards. Copying is barred because two owners would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in endpoint(const char* address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

// Finds a header whatever its case and returns its value without leading blanks, or an empty
// string when it is absent. The name must follow a line break or the start: otherwise a search for
// "ST" would also hit the end of "HOST:". It goes into the pattern as it is, so it must hold no
// regex metacharacters.
std::string headerValue(const std::string& message, const std::string& name) {
    const std::regex line("(^|\r\n)" + name + ":[ \t]*([^\r\n]*)", std::regex::icase);
    std::smatch match;
    return std::regex_search(message, match, line) ? match[2].str() : "";
}

void sendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t result = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
        // Gives up silently: a client that went away early is no failure of the gateway.
        if (result <= 0) return;
        sent += static_cast<size_t>(result);
    }
}

// Statuses other than 200 and 404 get the reason phrase of a 500. "Connection: close" matches
// answerHttp, which serves one request per connection and then lets it close.
std::string httpResponse(int status, const std::string& body) {
    const std::string reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `name` forms the paths: "ipconn" gives the control URL /control/ipconn, the one control path
// answerHttp recognises. The event and SCPD URLs are only advertised; requesting them yields a
// 404.
std::string service(const std::string& type, const std::string& id, const std::string& name) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + id +
           "</serviceId><controlURL>/control/" + name + "</controlURL><eventSubURL>/event/" + name +
           "</eventSubURL><SCPDURL>/" + name + ".xml</SCPDURL></service>";
}

// The gateway form nests three devices, InternetGatewayDevice, WANDevice and WANConnectionDevice,
// with the connection service in the innermost, where a UPnP client looks for it. Both other kinds
// share the media server text, though for Unreachable the search answer leads to a different port.
std::string deviceDescription(GatewayBehaviour::Description kind) {
    std::string device;
    if (kind == GatewayBehaviour::Description::Gateway) {
        device = "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                 "<friendlyName>Test gateway</friendlyName><UDN>uuid:0a0b0c0d-0000-4000-8000-000000000001</UDN>"
                 "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
                 "<UDN>uuid:0a0b0c0d-0000-4000-8000-000000000002</UDN><serviceList>" +
                 service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "WANCommonIFC1", "common") +
                 "</serviceList><deviceList><device>"
                 "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
                 "<UDN>uuid:0a0b0c0d-0000-4000-8000-000000000003</UDN><serviceList>" +
                 service(kConnectionService, "WANIPConn1", "ipconn") +
                 "</serviceList></device></deviceList></device></deviceList>";
    } else {
        device = "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                 "<friendlyName>Test media shelf</friendlyName><UDN>uuid:0a0b0c0d-0000-4000-8000-000000000009</UDN>"
                 "<serviceList>" +
                 service("urn:schemas-upnp-org:service:ContentDirectory:1", "ContentDirectory", "content") +
                 "</serviceList>";
    }
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><device>" +
           device + "</device></root>\r\n";
}

std::string soapEnvelope(const std::string& body) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           body + "</s:Body></s:Envelope>\r\n";
}

// The element name is the action plus "Response": "AddPortMapping" is answered by
// u:AddPortMappingResponse, in the namespace of the connection service.
std::string soapAnswer(const std::string& action, const std::string& arguments) {
    return soapEnvelope("<u:" + action + "Response xmlns:u=\"" + kConnectionService + "\">" + arguments + "</u:" +
                        action + "Response>");
}

// Travels with HTTP status 500, as SOAP requires for a fault; control sets that status alongside.
std::string soapFault(int code) {
    return soapEnvelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                        std::to_string(code) +
                        "</errorCode><errorDescription>Refused by the test</errorDescription></UPnPError>"
                        "</detail></s:Fault>");
}

}  // namespace

bool runInNetworkNamespace(const std::string& namespacePath, const std::function<void()>& call, std::string& whyNot) {
    bool entered = false;
    // unshare and setns change the namespace of the calling thread alone, so a thread that ends
    // afterwards leaves the caller's network as it was. Sockets opened in `call` stay bound to the
    // namespace they were created in. An exception must not leave `call`, since one escaping a
    // thread function terminates the program.
    std::thread worker([&] {
        if (namespacePath.empty()) {
            if (::unshare(CLONE_NEWNET) != 0) {
                whyNot = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
                return;
            }
        } else {
            const int fd = ::open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                // The reason is taken before the close, which could overwrite errno.
                whyNot = "entering " + namespacePath + ": " + std::strerror(errno);
                if (fd >= 0) ::close(fd);
                return;
            }
            ::close(fd);
        }
        entered = true;
        call();
    });
    // After the join, `entered` and `whyNot` can be read without a lock.
    worker.join();
    return entered;
}

std::unique_ptr<GatewayLink> GatewayLink::create(std::string& whyNot) {
    // Together with the process id this keeps names apart both between test processes and within
    // one: process 4321 names its first pair orvupnp4321x0l and orvupnp4321x0g.
    static std::atomic<int> serial{0};
    std::unique_ptr<GatewayLink> link(new GatewayLink());
    const std::string prefix = "orvupnp" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
    const std::string lan = prefix + "l";
    const std::string gateway = prefix + "g";
    const auto run = [&](const std::vector<std::string>& command) {
        const auto [status, output] = runProgram(command);
        if (status == 0) return true;
        std::string text;
        // Joins the failed command's words with spaces, so the reason shows what was run, followed
        // by its output or, if it printed nothing, its exit status.
        for (const std::string& word : command) text += (text.empty() ? "" : " ") + word;
        whyNot = text + ": " + (output.empty() ? "exit status " + std::to_string(status) : output);
        return false;
    };
    if (!run({"ip", "netns", "add", lan})) return nullptr;
    // Each name is stored only once its namespace exists. On an early return the destructor then
    // deletes exactly what was created: if the second add fails, the first namespace still goes.
    link->lan_ = lan;
    if (!run({"ip", "netns", "add", gateway})) return nullptr;
    link->gateway_ = gateway;
    // The order counts: the veth pair must exist before it gets addresses, and the default route
    // comes last because its next hop is reachable only once lan0 is up with its address. The
    // fixed names lan0 and wan0 cannot clash between links, as each namespace has its own
    // interfaces.
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "-n", lan, "link", "add", "lan0", "type", "veth", "peer", "name", "wan0", "netns", gateway},
        {"ip", "-n", lan, "addr", "add", std::string(kLanAddress) + "/24", "dev", "lan0"},
        {"ip", "-n", gateway, "addr", "add", std::string(kGatewayAddress) + "/24", "dev", "wan0"},
        {"ip", "-n", lan, "link", "set", "lo", "up"},
        {"ip", "-n", gateway, "link", "set", "lo", "up"},
        {"ip", "-n", lan, "link", "set", "lan0", "up"},
        {"ip", "-n", gateway, "link", "set", "wan0", "up"},
        // As on a home network: everything off the link goes through the gateway.
        {"ip", "-n", lan, "route", "add", "default", "via", kGatewayAddress},
    };
    for (const auto& command : commands) {
        if (!run(command)) return nullptr;
    }
    return link;
}

GatewayLink::~GatewayLink() {
    // Deleting a namespace takes its end of the veth pair, and so the pair, with it.
    if (!lan_.empty()) static_cast<void>(runProgram({"ip", "netns", "del", lan_}));
    if (!gateway_.empty()) static_cast<void>(runProgram({"ip", "netns", "del", gateway_}));
}

FakeGateway::FakeGateway(const std::string& namespacePath, GatewayBehaviour behaviour)
    : behaviour_(std::move(behaviour)) {
    // Started in the body and not in the initialiser list: the mutex, the condition variable and
    // the flags are declared after thread_ and must be constructed before the thread touches them.
    thread_ = std::thread([this, namespacePath] {
        std::string whyNot;
        const bool entered = runInNetworkNamespace(namespacePath, [&] { serve(namespacePath); }, whyNot);
        if (!entered) {
            std::lock_guard lock(mutex_);
            failure_ = whyNot;
            // started_ means that the outcome is known, not that it is good; setting it here too
            // spares ready() its full wait when the namespace cannot be entered.
            started_ = true;
            startedCv_.notify_all();
        }
    });
}

FakeGateway::~FakeGateway() {
    // The serving loop sees the flag after its current poll of at most 50 ms, or after the request
    // it is busy with.
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

bool FakeGateway::ready(std::string& failure) const {
    std::unique_lock lock(mutex_);
    // The predicate covers a start that happened before this call, whose notification nobody
    // waited for, as well as spurious wake-ups.
    startedCv_.wait_for(lock, 10s, [&] { return started_; });
    failure = started_ ? failure_ : "the gateway did not start";
    return started_ && failure_.empty();
}

GatewaySightings FakeGateway::sightings() const {
    // Returns a copy made under the lock, since the serving thread may still be appending.
    std::lock_guard lock(mutex_);
    return sightings_;
}

void FakeGateway::serve(const std::string& /*namespacePath*/) {
    // Must be called straight after the failing system call, while errno still holds its reason.
    // The sockets opened so far are closed as serve returns.
    const auto fail = [&](const std::string& what) {
        std::lock_guard lock(mutex_);
        failure_ = what + ": " + std::strerror(errno);
        started_ = true;
        startedCv_.notify_all();
    };
    const int one = 1;
    const Socket ssdp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::setsockopt(ssdp.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Bound to the wildcard address because searches are addressed to the multicast group: on
    // Linux a socket bound to the gateway's own address would not receive them.
    const sockaddr_in ssdpAddress = endpoint("0.0.0.0", kSsdpPort);
    if (::bind(ssdp.get(), reinterpret_cast<const sockaddr*>(&ssdpAddress), sizeof ssdpAddress) != 0) {
        return fail("binding the SSDP socket");
    }
    // The interface is chosen by its address, so the group is joined on the link to the node
    // without needing a multicast route.
    ip_mreq membership{};
    ::inet_pton(AF_INET, kSsdpGroup, &membership.imr_multiaddr);
    ::inet_pton(AF_INET, GatewayLink::kGatewayAddress, &membership.imr_interface);
    if (::setsockopt(ssdp.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        return fail("joining the SSDP group");
    }
    ::setsockopt(ssdp.get(), IPPROTO_IP, IP_RECVTTL, &one, sizeof one);

    const Socket http(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(http.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in httpAddress = endpoint(GatewayLink::kGatewayAddress, kHttpPort);
    if (::bind(http.get(), reinterpret_cast<const sockaddr*>(&httpAddress), sizeof httpAddress) != 0 ||
        ::listen(http.get(), 8) != 0) {
        return fail("opening the HTTP listener");
    }
    {
        // Announced only when both sockets are bound and the listener is open, so a search or
        // connection made after ready() finds them in place.
        std::lock_guard lock(mutex_);
        started_ = true;
        startedCv_.notify_all();
    }

    while (!stopping_.load()) {
        std::array<pollfd, 2> waits{pollfd{ssdp.get(), POLLIN, 0}, pollfd{http.get(), POLLIN, 0}};
        // The time-out is there to look at stopping_ again; errors and interrupted waits take the
        // same way round.
        if (::poll(waits.data(), waits.size(), 50) <= 0) continue;
        if ((waits[0].revents & POLLIN) != 0) answerSearch(ssdp.get());
        if ((waits[1].revents & POLLIN) != 0) {
            const Socket connection(::accept4(http.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() >= 0) answerHttp(connection.get());
        }
    }
}

void FakeGateway::answerSearch(int ssdp) {
    std::array<char, 2048> buffer{};
    // The CMSG macros read cmsghdr structures straight from this buffer, hence the alignment.
    alignas(cmsghdr) std::array<char, 256> control{};
    sockaddr_in from{};
    iovec part{buffer.data(), buffer.size() - 1};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(ssdp, &message, 0);
    if (got <= 0) return;
    const std::string text(buffer.data(), static_cast<size_t>(got));
    // Other SSDP traffic, such as NOTIFY announcements, is neither answered nor recorded.
    if (!text.starts_with("M-SEARCH ")) return;
    // Stays -1 if the kernel attached no TTL; it does so because serve set IP_RECVTTL on this
    // socket.
    int ttl = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) {
            std::memcpy(&ttl, CMSG_DATA(header), sizeof ttl);
        }
    }
    {
        // Recorded before the answer is sent, so a test whose node has received the answer finds
        // the TTL in sightings().
        std::lock_guard lock(mutex_);
        sightings_.searchTtls.push_back(ttl);
    }
    // The search target is echoed back whatever it is, so a device that is no gateway answers a
    // gateway search too and is told apart only by its description.
    const std::string target = headerValue(text, "ST");
    const uint16_t port =
        behaviour_.description == GatewayBehaviour::Description::Unreachable ? kClosedPort : kHttpPort;
    const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nST: " + target +
                               "\r\nUSN: uuid:0a0b0c0d-0000-4000-8000-000000000001::" + target +
                               "\r\nSERVER: Linux/6 UPnP/1.1 TestGateway/1\r\nLOCATION: http://" +
                               GatewayLink::kGatewayAddress + ":" + std::to_string(port) + "/description.xml\r\n\r\n";
    static_cast<void>(::sendto(ssdp, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                               sizeof from));
}

void FakeGateway::answerHttp(int connection) {
    // A client that stays silent for two seconds makes recv fail and is dropped, so it cannot hold
    // up the serving thread, or the destructor's join, for good.
    const timeval wait{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string request;
    std::array<char, 4096> chunk{};
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    // Reads until the head and the announced body are both complete, since either may arrive in
    // pieces. With the blank line at offset 200 and a Content-Length of 300, `wanted` is 200 + 4 +
    // 300 = 504 bytes; without that header the request ends at 204.
    while (true) {
        if (headEnd == std::string::npos) {
            headEnd = request.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const std::string length = headerValue(request.substr(0, headEnd), "Content-Length");
                wanted = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
            }
        }
        if (headEnd != std::string::npos && request.size() >= wanted) break;
        const ssize_t got = ::recv(connection, chunk.data(), chunk.size(), 0);
        if (got <= 0) return;
        request.append(chunk.data(), static_cast<size_t>(got));
    }
    const std::string head = request.substr(0, headEnd);
    const std::string body = request.substr(headEnd + 4);
    // The space after the path is part of the match, so longer paths that merely begin alike get
    // the 404.
    if (head.starts_with("GET /description.xml ")) {
        sendAll(connection, httpResponse(200, deviceDescription(behaviour_.description)));
        return;
    }
    if (head.starts_with("POST /control/ipconn ")) {
        // SOAPAction: "urn:...:WANIPConnection:1#Action"
        const std::string soapAction = headerValue(head, "SOAPAction");
        const size_t hash = soapAction.find('#');
        // Without a '#' the action is empty, and control answers it as an unknown one.
        std::string action = hash == std::string::npos ? "" : soapAction.substr(hash + 1);
        while (!action.empty() && action.back() == '"') action.pop_back();
        int status = 200;
        const std::string answer = control(action, body, status);
        sendAll(connection, httpResponse(status, answer));
        return;
    }
    sendAll(connection, httpResponse(404, ""));
}

// Records the call first and then answers it, so refused and unknown actions appear in the
// sightings too. `status` is changed only for a fault; the caller presets 200.
std::string FakeGateway::control(const std::string& action, const std::string& body, int& status) {
    std::map<std::string, std::string> arguments;
    // Collects the flat New... elements of the SOAP body. An empty element is kept with an empty
    // value, a repeated name keeps its last value, and XML entities stay undecoded.
    const std::regex argument("<(New[A-Za-z]+)>([^<]*)</New[A-Za-z]+>");
    for (std::sregex_iterator at(body.begin(), body.end(), argument), end; at != end; ++at) {
        arguments[(*at)[1].str()] = (*at)[2].str();
    }
    bool laterQuery = false;
    {
        std::lock_guard lock(mutex_);
        sightings_.actions.push_back(action);
        if (action == "AddPortMapping") sightings_.mappingArguments = arguments;
        // The counter lives as long as the gateway and spans connections: the first query makes it
        // 1 and gets the plain address, the second makes it 2 and gets the later behaviour.
        if (action == "GetExternalIPAddress") laterQuery = ++externalQueries_ > 1;
    }
    const auto fault = [&](int code) {
        status = 500;
        return soapFault(code);
    };
    if (action == "GetStatusInfo") {
        return soapAnswer(action, std::string("<NewConnectionStatus>") +
                                      (behaviour_.connected ? "Connected" : "Disconnected") +
                                      "</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                                      "</NewLastConnectionError><NewUptime>600</NewUptime>");
    }
    if (action == "GetExternalIPAddress") {
        // The fault wins when a later address is configured as well.
        if (laterQuery && behaviour_.laterExternalFault != 0) return fault(behaviour_.laterExternalFault);
        const std::string& address = laterQuery && behaviour_.laterExternalAddress ? *behaviour_.laterExternalAddress
                                                                                   : behaviour_.externalAddress;
        return soapAnswer(action, "<NewExternalIPAddress>" + address + "</NewExternalIPAddress>");
    }
    if (action == "AddPortMapping") {
        if (behaviour_.mappingFault != 0) return fault(behaviour_.mappingFault);
        return soapAnswer(action, "");
    }
    return fault(401);  // Invalid Action
}

}  // namespace orvane::test
