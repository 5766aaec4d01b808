/*
 * Builds a small network from Linux namespaces: a host is a namespace whose eth0 is one end of a
 * veth pair, and the other ends meet on bridge br0 in a namespace of their own. Create adds the
 * hosts, then fills in their neighbours, then waits for the delayed links, since each step needs
 * the one before. Hosts with delay or jitter get a detour through taps and two daemons on the way
 * to br0. Tests then disturb traffic by replacing nft tables on the bridge side, and run sockets,
 * DNS and the proxy inside a host's namespace.
 */
#include "support/netlab.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

namespace debcache {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "dclab";
// Rule number i of a proxy listens on this port plus i, so a second remote gets 3143. Hosts have
// separate loopbacks, so proxies in different hosts can use the same numbers.
constexpr int kFirstProxyPort = 3142;
// A port nobody listens on in any lab host: a SYN there is answered by an
// RST, which proves the path works without a server.
constexpr int kProbePort = 9;

const char* const kTools[] = {"ip", "nft", "vde_switch", "wirefilter", "setpriv", "taskset"};

// The absolute path of a program in PATH (or the sbin directories, which a
// root shell has but a test's environment may lack); "" if none.
std::string findProgram(std::string_view name) {
    std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
    path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    // The last piece has no colon, so end becomes the size and start ends up one past it, which
    // stops the loop. Empty entries are skipped, and PATH's own directories come before the added
    // ones.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + std::string(name);
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

std::string hex(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", n);
    return buf;
}

// One `ip -batch` script line per element.
std::string lines(const std::vector<std::string>& commands) {
    std::string script;
    for (const auto& c : commands) script += c + "\n";
    return script;
}

// The script goes in on standard input and ip works through it in order, stopping at the first
// command that fails, so later lines may rely on earlier ones.
Result<> batch(const NetNamespace& ns, const std::vector<std::string>& commands) {
    auto done = RunTool({"ip", "-n", ns.name(), "-batch", "-"}, 10s, lines(commands));
    if (!done) return std::unexpected(done.error());
    return {};
}

// Connects to address:port from the calling thread's namespace; true once
// the peer answered at all (accepted or refused), false when nothing came
// back within the timeout.
bool answers(const std::string& address, int port, std::chrono::milliseconds timeout) {
    bool v6 = address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        answered = true;
    } else if (errno == ECONNREFUSED) {
        answered = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A finished attempt makes the socket writable whether it succeeded or failed, so SO_ERROR
        // has to be read; a refusal counts as an answer, an unreachable host does not.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
            int err = 0;
            socklen_t errLen = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
            answered = err == 0 || err == ECONNREFUSED;
        }
    }
    ::close(fd);
    return answered;
}

}  // namespace

// ------------------------------------------------------------------ LabHost

Result<ListeningSocket> LabHost::listen(int port) const {
    // A socket stays in the namespace it was created in, so the descriptor can be used from the
    // caller's own thread after InNetNamespace returns.
    return InNetNamespace(netns(), [port]() -> Result<ListeningSocket> {
        std::string where = "listen on [::]:" + std::to_string(port);
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return Fail(where + ": " + ErrnoText(errno));
        // With IPV6_V6ONLY off this one socket accepts IPv4 as well, so it serves hosts of either
        // family. Both options act on bind and so come before it.
        int one = 1, zero = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_any;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0) {
            int err = errno;
            ::close(fd);
            return Fail(where + ": " + ErrnoText(err));
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ListeningSocket{fd, ntohs(addr.sin6_port)};
    });
}

Result<RawClient> LabHost::connect(int port, std::chrono::milliseconds timeout) const {
    return InNetNamespace(netns(), [&] { return RawClient::Connect(port, timeout); });
}

Result<RawResponse> LabHost::httpGet(int port, std::string_view target, const HeaderPairs& headers,
                                     std::chrono::milliseconds timeout) const {
    return InNetNamespace(netns(), [&] { return HttpGet(port, target, headers, timeout); });
}

// ------------------------------------------------------------------- NetLab

std::string NetLab::UnsupportedReason() {
    if (::geteuid() != 0) return "the network lab makes network namespaces, which needs root";
    // Stays empty when the lab can run. unshare moves the calling thread alone, and join makes the
    // write to reason visible here before it is returned.
    std::string reason;
    // A thread of its own tries, so the test process stays where it is.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) reason = "cannot make a network namespace: " + ErrnoText(errno);
    }).join();
    return reason;
}

// An early return destroys the partly built lab, so the destructor takes down whatever was made up
// to then.
Result<std::unique_ptr<NetLab>> NetLab::Create(const std::vector<HostSpec>& hosts) {
    for (const char* tool : kTools)
        if (findProgram(tool).empty())
            return Fail(std::string("network lab: no program ") + tool + " (scripts/deps/test.list names its package)");
    RemoveLeftoverNamespaces(kPrefix);

    std::unique_ptr<NetLab> lab(new NetLab());
    if (lab->dir_.path().empty()) return Fail("network lab: no directory");
    lab->prefix_ = UniqueNamespaceName(kPrefix);
    // Host namespaces are named prefix, dash, role, so a role of "net" would clash with this one.
    auto net = NetNamespace::Create(lab->prefix_ + "-net");
    if (!net) return Wrap("network lab", net.error());
    lab->net_ = std::move(*net);
    // The bridges and taps need no addresses of their own: no IPv6 there
    // keeps their router and neighbour solicitations off the network.
    auto quiet = lab->net_->run({"sh", "-c",
                                 "echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 && "
                                 "echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6"});
    if (!quiet) return Wrap("network lab", quiet.error());
    // The links come after the sysctls because the default setting is copied to interfaces as they
    // are created.
    if (auto br = batch(*lab->net_, {"link add br0 type bridge", "link set br0 up"}); !br)
        return Wrap("network lab", br.error());

    for (const auto& spec : hosts)
        if (auto added = lab->addHost(spec); !added) return Wrap("network lab: host " + spec.role, added.error());
    if (auto n = lab->setNeighbours(); !n) return Wrap("network lab", n.error());
    // A delayed link works once its daemons pass frames.
    for (const auto& h : lab->hosts_) {
        if (h->spec_.delay.count() == 0 && h->spec_.jitter.count() == 0) continue;
        for (const auto& other : lab->hosts_) {
            if (other.get() == h.get()) continue;
            // One peer is enough, since a connection attempt from it and the reply cross h's
            // delayed link in both directions. A lab with a single host waits for nothing.
            if (auto up = lab->waitForLink(*other, *h); !up) return Wrap("network lab", up.error());
            break;
        }
    }
    return lab;
}

NetLab::~NetLab() {
    if (::testing::Test::HasFailure()) {
        for (const auto& d : daemons_)
            std::cerr << "--- " << d->commandLine() << " (pid " << d->pid() << ") ---\n" << d->logText();
    }
    // The daemons run inside the network namespace and hold its taps, so they go first; their logs
    // have to be printed above while they still exist.
    daemons_.clear();
    hosts_.clear();
    net_.reset();
}

Result<> NetLab::addHost(const HostSpec& spec) {
    // Counts from 1 and is the source of the host's names and addresses: host 10 gets a MAC ending
    // in 0a, an IPv4 address ending in .10, an IPv6 address ending in ::a and the peer v10. The
    // /24 network leaves room for 254 hosts.
    int index = static_cast<int>(hosts_.size()) + 1;
    std::unique_ptr<LabHost> host(new LabHost(spec, index));
    auto ns = NetNamespace::Create(prefix_ + "-" + spec.role);
    if (!ns) return std::unexpected(ns.error());
    host->ns_ = std::move(*ns);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:dc:00:00:00:%02x", index);
    host->mac_ = mac;
    std::string peer = "v" + std::to_string(index);

    std::vector<std::string> commands = {"link add eth0 address " + host->mac_ + " type veth peer name " + peer +
                                         " netns " + net_->name()};
    if (spec.ipv4) {
        host->ipv4_ = "198.18.0." + std::to_string(index);
        commands.push_back("addr add " + host->ipv4_ + "/24 dev eth0");
    }
    if (spec.ipv6) {
        host->ipv6_ = "fd00:dcca::" + hex(index);
        // nodad makes the address usable at once; duplicate address detection would hold it as
        // tentative for a while, and early connections could fail.
        commands.push_back("addr add " + host->ipv6_ + "/64 dev eth0 nodad");
    }
    // One wire-sized segment per packet, as on a real link: with the veth's
    // 64 KiB segments a lost "frame" would be forty packets at once.
    commands.push_back("link set eth0 gso_max_segs 1");
    commands.push_back("link set eth0 up");
    if (auto made = batch(host->ns(), commands); !made) return made;
    hosts_.push_back(std::move(host));
    LabHost& h = *hosts_.back();

    if (spec.delay.count() == 0 && spec.jitter.count() == 0)
        return batch(*net_, {"link set " + peer + " master br0", "link set " + peer + " up"});
    return delayLink(h);
}

// Splices user-space forwarding into the host's path. For host 2 a frame goes v2, bridge b2, ta2,
// vde_switch, wirefilter, tb2, br0, and back the same way. The taps are made before the daemons,
// which attach to them by name.
Result<> NetLab::delayLink(LabHost& host) {
    std::string n = std::to_string(host.index_);
    std::string v = "v" + n, a = "ta" + n, b = "tb" + n, br = "b" + n;
    auto wired = batch(*net_, {"tuntap add " + a + " mode tap", "tuntap add " + b + " mode tap",
                               "link add " + br + " type bridge", "link set " + v + " master " + br,
                               "link set " + a + " master " + br, "link set " + b + " master br0",
                               "link set " + br + " up", "link set " + v + " up", "link set " + a + " up",
                               "link set " + b + " up"});
    if (!wired) return wired;

    std::filesystem::path sock = dir_.file("vde" + n);
    // Both end with the test process: by SIGKILL when it dies, else when
    // their console (standard input) closes.
    auto inNet = [&](std::vector<std::string> argv) {
        // Put directly before the daemon's own arguments, so the death signal is set on the
        // process that becomes the daemon by exec.
        argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL"});
        return net_->execArgs(argv);
    };
    auto hub = LabDaemon::Start(inNet({"vde_switch", "--hub", "--tap", a, "--sock", sock.string()}),
                                dir_.file("vde_switch" + n + ".log"));
    if (!hub) return std::unexpected(hub.error());
    daemons_.push_back(std::move(*hub));
    LabDaemon& hubDaemon = *daemons_.back();
    // wirefilter plugs into the switch's control socket, so it waits for it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::error_code ec;
    while (!std::filesystem::exists(sock / "ctl", ec)) {
        if (!hubDaemon.alive()) return Fail(hubDaemon.commandLine() + " ended: " + hubDaemon.logText());
        if (std::chrono::steady_clock::now() >= deadline)
            return Fail(hubDaemon.commandLine() + " made no socket in 10 s: " + hubDaemon.logText());
        std::this_thread::sleep_for(5ms);
    }
    std::string delay = std::to_string(host.spec_.delay.count());
    // A delay of 20 with a jitter of 5 is passed as "20+5", without jitter as "20".
    if (host.spec_.jitter.count() > 0) delay += "+" + std::to_string(host.spec_.jitter.count());
    auto filter = LabDaemon::Start(inNet({"wirefilter", "-v", sock.string() + ":tap://" + b, "-d", delay}),
                                   dir_.file("wirefilter" + n + ".log"));
    if (!filter) return std::unexpected(filter.error());
    daemons_.push_back(std::move(*filter));
    return {};
}

Result<> NetLab::setNeighbours() {
    // With every neighbour known no ARP or neighbour discovery crosses the
    // delayed and lossy links, so a test's first packet is a real one.
    for (const auto& h : hosts_) {
        std::vector<std::string> commands;
        for (const auto& o : hosts_) {
            if (o.get() == h.get()) continue;
            if (!h->ipv4_.empty() && !o->ipv4_.empty())
                commands.push_back("neigh replace " + o->ipv4_ + " lladdr " + o->mac_ + " dev eth0 nud permanent");
            if (!h->ipv6_.empty() && !o->ipv6_.empty())
                commands.push_back("neigh replace " + o->ipv6_ + " lladdr " + o->mac_ + " dev eth0 nud permanent");
        }
        if (commands.empty()) continue;
        if (auto set = batch(h->ns(), commands); !set) return set;
    }
    return {};
}

Result<> NetLab::waitForLink(const LabHost& from, const LabHost& to) {
    std::string address;
    if (!from.ipv4_.empty() && !to.ipv4_.empty()) address = to.ipv4_;
    else if (!from.ipv6_.empty() && !to.ipv6_.empty()) address = to.ipv6_;
    else return {};  // no family in common: nothing to wait for
    auto deadline = std::chrono::steady_clock::now() + 10s;
    return InNetNamespace(from.netns(), [&]() -> Result<> {
        // A SYN sent before the daemons pass frames is lost, so a new connection is tried instead
        // of waiting for TCP to resend. The reply has to return within 300 ms, which also bounds
        // the round trip a delayed link may have.
        while (!answers(address, kProbePort, 300ms)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return Fail("no answer from " + to.role() + " (" + address + ") to " + from.role() + " in 10 s");
            std::this_thread::sleep_for(20ms);
        }
        return {};
    });
}

// An unknown role is recorded as a test failure and the first host is returned, so the caller
// still gets a valid reference; the lab must have at least one host.
LabHost& NetLab::host(std::string_view role) {
    for (const auto& h : hosts_)
        if (h->role() == role) return *h;
    ADD_FAILURE() << "network lab: no host " << role;
    return *hosts_.front();
}

// Points the host's resolver at a server on its own loopback, asked once with a one-second
// timeout. The hosts file lists localhost alone, so other names have to go through that server.
Result<std::unique_ptr<DnsServer>> NetLab::startDns(LabHost& host) {
    auto server = DnsServer::Start(host.netns(), "127.0.0.1");
    if (!server) return std::unexpected(server.error());
    if (auto r = host.ns().setEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"); !r)
        return std::unexpected(r.error());
    if (auto r = host.ns().setEtcFile("hosts", "127.0.0.1 localhost\n::1 localhost\n"); !r)
        return std::unexpected(r.error());
    return server;
}

// Replaces the table as a whole, so a call never adds to earlier rules and an empty list removes
// them. Tables are independent: a frame has to pass each one, and a drop in one is final.
Result<> NetLab::setBridgeRules(const std::string& table, const std::vector<std::string>& rules) {
    // Adding the table first makes the delete valid whether or not it was
    // there; nft applies the whole script at once.
    std::string script = "table bridge " + table + " {}\ndelete table bridge " + table + "\n";
    if (!rules.empty()) {
        script += "table bridge " + table + " {\n  chain forward {\n    type filter hook forward priority 0; policy accept;\n";
        for (const auto& r : rules) script += "    " + r + "\n";
        script += "  }\n}\n";
    }
    auto done = net_->run({"nft", "-f", "-"}, script);
    if (!done) return std::unexpected(done.error());
    return {};
}

// A first SYN has SYN without ACK, so new connections to the host are blocked while its own
// outgoing ones still get their SYN-ACK and established ones go on.
Result<> NetLab::dropSyns(const LabHost& host, int family) {
    bool v6 = family == AF_INET6;
    const std::string& address = v6 ? host.ipv6_ : host.ipv4_;
    if (address.empty()) return Fail("dropSyns: " + host.role() + " has no address of that family");
    return setBridgeRules("syns" + std::string(v6 ? "6" : "4") + "_" + host.role(),
                          {std::string(v6 ? "ip6" : "ip") + " daddr " + address +
                           " tcp flags & (syn | ack) == syn drop"});
}

Result<> NetLab::setLoss(const LabHost& host, int percent) {
    std::string port = "\"v" + std::to_string(host.index_) + "\"";
    std::vector<std::string> rules;
    if (percent > 0) {
        // Frames from the host enter the network at its veth end; frames to
        // it leave there.
        std::string drop = " numgen random mod 100 < " + std::to_string(percent) + " counter drop";
        // At 10 percent, numbers 0 to 9 of 0 to 99 drop the frame, in either direction, so a
        // request and its reply both survive in 0.9 x 0.9 = 81 percent of cases. Matching on the
        // veth name counts a delayed host's frame once although it crosses two bridges.
        rules = {"iifname " + port + drop, "oifname " + port + drop};
    }
    return setBridgeRules("loss_" + host.role(), rules);
}

Result<> NetLab::cutOff(const LabHost& a, const LabHost& b) {
    std::vector<std::string> rules;
    for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        if (!x->ipv4_.empty() && !y->ipv4_.empty())
            rules.push_back("ip saddr " + x->ipv4_ + " ip daddr " + y->ipv4_ + " drop");
        if (!x->ipv6_.empty() && !y->ipv6_.empty())
            rules.push_back("ip6 saddr " + x->ipv6_ + " ip6 daddr " + y->ipv6_ + " drop");
    }
    return setBridgeRules("cut_" + a.role() + "_" + b.role(), rules);
}

// The table name depends on the order of the hosts, so pass them as they were given to cutOff:
// cut_a_b and cut_b_a are different tables.
Result<> NetLab::reconnect(const LabHost& a, const LabHost& b) {
    return setBridgeRules("cut_" + a.role() + "_" + b.role(), {});
}

Result<LabProxy> NetLab::startProxy(LabHost& host, const TempDir& workDir, const std::vector<std::string>& remotes,
                                    bool oneLoop, const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    LabProxy proxy;
    // The program itself is not part of args, which start with what follows ip: the command runs
    // as ip netns exec, the namespace, debcache and its rules.
    std::vector<std::string> args = {"netns", "exec", host.netns(), DebcacheBinary()};
    for (size_t i = 0; i < remotes.size(); ++i) {
        int port = kFirstProxyPort + static_cast<int>(i);
        proxy.ports.push_back(port);
        args.push_back("-rule");
        args.push_back("local=127.0.0.1:" + std::to_string(port) + ",remote=" + remotes[i]);
    }
    std::string program = findProgram("ip");
    if (oneLoop) {
        // debcache runs an event loop per CPU it may use: one CPU of those
        // this process may use (not always CPU 0) makes it one loop.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        int cpu = 0;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
        // program still holds the path of ip here, so it has to be inserted before taskset takes
        // its place. The CPU limit passes through ip to debcache because affinity survives exec.
        args.insert(args.begin(), {"-c", std::to_string(cpu), program});
        program = findProgram("taskset");
    }
    // Only the lab's own hosts are to be reached, never an outgoing proxy.
    ProcessEnv env;
    env.unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "no_proxy", "NO_PROXY"};
    env.set = extraEnv;
    auto spawned = DebcacheProcess::Spawn(std::move(args), workDir.path(), env, program);
    if (!spawned) return std::unexpected(spawned.error());
    proxy.process = std::move(*spawned);
    // Waits for each port in turn, so callers can connect as soon as this returns.
    for (int port : proxy.ports) {
        if (!proxy.process->waitForListening(port)) {
            return Fail("debcache in " + host.role() + " is not listening on 127.0.0.1:" + std::to_string(port) +
                        "; stderr: " + proxy.process->stderrText());
        }
    }
    return proxy;
}

}  // namespace debcache
