#pragma once
// NetLab: a small network of test hosts, each a network namespace of its
// own, for running the built program against remotes that it reaches by
// name, over links with delay, loss and partitions.
//
// The hosts hang off one bridge in a namespace of the lab's ("net"), each
// on a veth pair: eth0 inside the host, vN on the bridge. Host N has
// 198.18.0.N/24 and fd00:dcca::N/64 (either may be left out), no route
// beyond that network, and static neighbour entries for every other host.
// A host with a delay has its link go through a vde hub and a wirefilter:
// vN and tap taN share a bridge of their own, vde_switch serves taN, and
// wirefilter moves frames between that switch and tap tbN on the network's
// bridge, holding each for the delay in either direction. Faults are
// nftables rules on the bridges: packet loss, black-holed SYNs, a
// partition between two hosts.
//
// Everything (daemons, namespaces, /etc/netns files) goes when the lab goes,
// and leftovers of test processes that died are removed when a lab is made.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/error.hpp"
#include "support/dns_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/netlab_tool.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {

struct HostSpec {
    std::string role;  // how the test names it ("proxy", "mirror")
    bool ipv4 = true;
    bool ipv6 = true;
    // Added to every frame in either direction on the host's link, so a
    // round trip to it takes twice this longer; each frame's delay varies
    // by up to the jitter either way.
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds jitter{0};
};

class LabHost {
public:
    const std::string& role() const { return spec_.role; }
    const std::string& netns() const { return ns_->name(); }
    NetNamespace& ns() { return *ns_; }
    // "" when the host has no address of that family.
    const std::string& ipv4() const { return ipv4_; }
    const std::string& ipv6() const { return ipv6_; }

    // A socket listening on [::]:port, for both families, in this host.
    Result<ListeningSocket> listen(int port) const;
    // A client connection from this host to its own 127.0.0.1:port.
    Result<RawClient> connect(int port, std::chrono::milliseconds timeout = testio::kDefaultTimeout) const;
    // HttpGet from this host to its own 127.0.0.1:port.
    Result<RawResponse> httpGet(int port, std::string_view target, const HeaderPairs& headers = {},
                                std::chrono::milliseconds timeout = testio::kDefaultTimeout) const;

private:
    friend class NetLab;
    LabHost(HostSpec spec, int index) : spec_(std::move(spec)), index_(index) {}

    HostSpec spec_;
    int index_;
    std::unique_ptr<NetNamespace> ns_;
    std::string ipv4_;
    std::string ipv6_;
    std::string mac_;
};

// debcache running in a lab host, one rule per remote: rule i listens on
// 127.0.0.1:ports[i] of the host.
struct LabProxy {
    std::unique_ptr<DebcacheProcess> process;
    std::vector<int> ports;
};

class NetLab {
public:
    // Why this process cannot make a lab (it is not root, or may not make
    // network namespaces), "" when it can. Tests skip with this reason.
    static std::string UnsupportedReason();

    static Result<std::unique_ptr<NetLab>> Create(const std::vector<HostSpec>& hosts);
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;
    ~NetLab();

    // The host with that role; a test failure (and the first host) if none.
    LabHost& host(std::string_view role);

    // A name server on the host's 127.0.0.1, and the resolver configuration
    // that programs run there see: that server alone, one try of one second
    // per question, and an /etc/hosts that knows only localhost.
    Result<std::unique_ptr<DnsServer>> startDns(LabHost& host);

    // Faults on the wire: nftables rules on the network's bridges, so a
    // dropped frame is lost in transit, as on a real path (a drop in a
    // sender's own output hook would fail its send at once instead).
    //
    // TCP SYNs to host's address of the family (AF_INET, AF_INET6) vanish:
    // connecting there hangs as if the path were a black hole.
    Result<> dropSyns(const LabHost& host, int family);
    // That share of the frames to and from host vanishes (0: none).
    Result<> setLoss(const LabHost& host, int percent);
    // Nothing passes between a and b until reconnect(a, b).
    Result<> cutOff(const LabHost& a, const LabHost& b);
    Result<> reconnect(const LabHost& a, const LabHost& b);

    // debcache in host, in workDir, with a rule for each remote
    // ("local=127.0.0.1:3142+i,remote=REMOTE"); with oneLoop it runs on CPU
    // 0 alone, and so with a single event loop; env is set for it (trust
    // anchors, say). Waits until it listens.
    Result<LabProxy> startProxy(LabHost& host, const TempDir& workDir, const std::vector<std::string>& remotes,
                                bool oneLoop = false, const std::vector<std::pair<std::string, std::string>>& env = {});

private:
    NetLab() = default;
    Result<> addHost(const HostSpec& spec);
    Result<> delayLink(LabHost& host);
    Result<> setNeighbours();
    Result<> waitForLink(const LabHost& from, const LabHost& to);
    // Replaces the bridge table `table` of the network's namespace with one
    // holding a forward chain of these rules; no rules removes it.
    Result<> setBridgeRules(const std::string& table, const std::vector<std::string>& rules);

    std::string prefix_;
    TempDir dir_;  // vde sockets and daemon logs
    std::unique_ptr<NetNamespace> net_;
    std::vector<std::unique_ptr<LabHost>> hosts_;
    // Declared last so they end first: they hold the taps in net_.
    std::vector<std::unique_ptr<LabDaemon>> daemons_;
};

}  // namespace debcache
