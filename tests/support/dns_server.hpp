#pragma once
// DnsServer: the name server of a test host, over UDP and TCP, so the
// program under test finds its remotes by name through the ordinary stub
// resolver (/etc/resolv.conf). It knows the names it is given, each with its
// A and AAAA records and a way of answering (after a delay, with SERVFAIL,
// or not at all), and answers NXDOMAIN for every other name. One thread
// serves every socket; delayed answers wait in a queue, so a slow name holds
// up no other query.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/error.hpp"
#include "support/printers.hpp"

namespace debcache {

enum class DnsAnswer {
    Records,   // the records (none of a type is an empty answer, not an error)
    NxDomain,  // the name does not exist
    ServFail,  // the server failed
    Silence,   // no answer at all, so the resolver times out
};

struct DnsName {
    std::vector<std::string> a;     // IPv4 addresses, dotted
    std::vector<std::string> aaaa;  // IPv6 addresses, as inet_pton reads them
    DnsAnswer answer = DnsAnswer::Records;
    std::chrono::milliseconds delay{0};  // before any answer leaves
};

class DnsServer {
public:
    // Listens on address port 53 (UDP and TCP) in the named network
    // namespace ("" for the test's own), where the resolver's
    // "nameserver ADDRESS" finds it.
    static Result<std::unique_ptr<DnsServer>> Start(const std::string& netns, const std::string& address = "127.0.0.1");
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;
    ~DnsServer();

    // Adds or replaces a name (matched without regard to case or a final dot).
    void setName(const std::string& name, DnsName records);

    // The questions asked so far, as "A mirror.test" or "AAAA mirror.test"
    // ("TYPE<n>" for other types), in arrival order.
    std::vector<std::string> questions() const;

private:
    DnsServer() = default;
    void serve();

    int udp_ = -1;
    int tcp_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    mutable std::mutex mu_;
    std::map<std::string, DnsName> names_;
    std::vector<std::string> questions_;
    std::thread thread_;
};

}  // namespace debcache
