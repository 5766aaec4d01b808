// A rule remote=* on a network of test hosts (support/netlab.hpp): two
// mirrors on two hosts, reached by name through the lab's name server, and
// real apt with the one proxy line for both. The names that the list does
// not give stay unreached, though the name server knows them.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "proxy/cache/cache_key.hpp"
#include "proxy/cache/digest.hpp"
#include "support/bodies.hpp"
#include "support/fake_upstream.hpp"
#include "support/netlab.hpp"
#include "support/netlab_tool.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

// Runs the proxy with one port for the rule "*" and a list of allowed names in its environment,
// and checks which mirror a request reaches, which names are refused and what comes from the
// cache. The fixture sets up the hosts and their names; a test then puts up its mirrors and starts
// the proxy before it sends anything. Requests start inside the proxy's own host, as raw GETs in
// one test and through apt-get in the other. The results are judged by the bytes received, the
// proxy's log lines and the requests the mirrors recorded.
constexpr std::chrono::milliseconds kWait = 20s;
// Both mirrors serve this path, each its own bytes.
const std::string kShared = "/repo/pool/main/c/common/common_1.0_all.deb";

// A mirror's files; 404 for any other path.
UpstreamHandler Files(std::map<std::string, std::string> files) {
    // The handler outlives this call, so it shares ownership of the table instead of referring to
    // the parameter.
    auto table = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
    return [table](const UpstreamRequest& req, UpstreamConn& conn) {
        // Only the path is matched, not the host, so a mirror would answer for its files under any
        // name that led to it.
        auto found = table->find(req.target);
        if (found == table->end())
            conn.respond(404);
        else
            conn.respond(200, {}, found->second);
    };
}

std::string sha256Hex(const std::string& data) {
    Hasher h;
    h.Update(data);
    return h.Final().Hex();
}

// A repository of one package under /repo, as apt reads it: a Release
// (unsigned, for a source marked trusted) listing Packages, and the pool.
std::map<std::string, std::string> Repository(const std::string& package, const std::string& deb) {
    // For "alpha" this gives pool/main/a/alpha/alpha_1.0_amd64.deb. Filename in Packages is
    // relative to the repository's base URL, so "/repo/" is added only in the map's key.
    const std::string file = "pool/main/" + package.substr(0, 1) + "/" + package + "/" + package + "_1.0_amd64.deb";
    // Size and SHA256 come from the very bytes served, because apt checks a download against them.
    // The text must be final before the Release below takes its digest.
    const std::string packages = "Package: " + package + "\nVersion: 1.0\nArchitecture: amd64\n"
                                 "Maintainer: debcache tests <tests@debcache.invalid>\nFilename: " + file +
                                 "\nSize: " + std::to_string(deb.size()) + "\nSHA256: " + sha256Hex(deb) +
                                 "\nDescription: " + package + " of the lab\n";
    char date[64];
    // apt refuses a Release dated in the future, so the date is set safely back.
    const std::time_t anHourAgo = std::time(nullptr) - 3600;
    std::tm tm{};
    ::gmtime_r(&anHourAgo, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S UTC", &tm);
    // A line under SHA256 is a space, the digest, the size and a path relative to the directory of
    // the Release, here dists/stable.
    const std::string release = "Origin: lab\nLabel: lab\nSuite: stable\nCodename: stable\nDate: " + std::string(date) +
                                "\nArchitectures: amd64\nComponents: main\nSHA256:\n " + sha256Hex(packages) + " " +
                                std::to_string(packages.size()) + " main/binary-amd64/Packages\n";
    return {{"/repo/dists/stable/Release", release},
            {"/repo/dists/stable/main/binary-amd64/Packages", packages},
            {"/repo/" + file, deb}};
}

// The proxy is not started in SetUp, so that each test can first put up mirrors with its own
// files.
class NetLabRemotesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and gtest then leaves out the test's body, so a lab_ that
        // was not built is not used.
        if (std::string why = NetLab::UnsupportedReason(); !why.empty()) GTEST_SKIP() << why;
        auto made = NetLab::Create({{.role = "proxy"}, {.role = "debian"}, {.role = "vendor"}});
        ASSERT_TRUE(made) << made.error().text;
        lab_ = std::move(*made);
        // The name server serves the proxy's host because the proxy does the resolving: clients
        // connect to its port and only pass the name on in the URL.
        auto dns = lab_->startDns(lab_->host("proxy"));
        ASSERT_TRUE(dns) << dns.error().text;
        dns_ = std::move(*dns);
        // The unlisted name is the Debian mirror's host too: only the name
        // the client gives decides.
        for (const char* name : {"deb.lab.test", "other.lab.test"}) name_(name, "debian");
        name_("pkgs.vendor.test", "vendor");
    }

    // Points a name at the addresses its host really has; a family without an address gets no
    // record.
    void name_(const std::string& name, const std::string& role) {
        LabHost& host = lab_->host(role);
        DnsName records;
        if (!host.ipv4().empty()) records.a = {host.ipv4()};
        if (!host.ipv6().empty()) records.aaaa = {host.ipv6()};
        dns_->setName(name, records);
    }

    FakeUpstream& serve(const std::string& role, std::map<std::string, std::string> files) {
        // ASSERT_TRUE needs a void function, so a failed listen is only recorded here and an empty
        // socket stands in for it.
        auto socket = lab_->host(role).listen(80);
        EXPECT_TRUE(socket) << socket.error().text;
        mirrors_.push_back(std::make_unique<FakeUpstream>(socket.value_or(ListeningSocket{}), Files(std::move(files))));
        // The vector holds pointers, so this reference stays valid when a later call makes the
        // vector grow.
        return *mirrors_.back();
    }

    void startProxy() {
        // The single rule "*" gives a single port, ports.at(0), for all hosts. A failed assertion
        // returns only from this function, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        auto started = lab_->startProxy(lab_->host("proxy"), work_, {"*"}, false,
                                        {{"DEBCACHE_REMOTES", "deb.lab.test *.vendor.test"}});
        ASSERT_TRUE(started) << started.error().text;
        proxy_ = std::move(*started);
    }

    Result<RawResponse> get(const std::string& url) {
        auto client = lab_->host("proxy").connect(proxy_.ports.at(0), kWait);
        if (!client) return std::unexpected(client.error());
        const std::string host = url.substr(7, url.find('/', 7) - 7);
        // The request line carries the whole URL, as a client sends it to an HTTP proxy; that is
        // how one port can tell the hosts apart.
        if (auto sent = client->send("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", kWait); !sent)
            return std::unexpected(sent.error());
        return client->readResponse(false, kWait);
    }

    // The newlines on both sides demand a whole line, so a longer line that merely contains the
    // text does not count.
    bool logged(const std::string& line) { return proxy_.process->waitForStdout("\n" + line + "\n", kWait); }

    // Declared first, so it goes last: everything else lives in its hosts.
    std::unique_ptr<NetLab> lab_;
    std::unique_ptr<DnsServer> dns_;
    std::vector<std::unique_ptr<FakeUpstream>> mirrors_;
    TempDir work_;
    // Declared last, so it is destroyed first, before the work directory, the mirrors and the name
    // server that the proxy uses.
    LabProxy proxy_;
};

// By name, and under a listed domain: each host its own mirror and files;
// a name that the list does not give reaches nothing, though it resolves.
TEST_F(NetLabRemotesTest, MirrorsByNameAndDomain) {
    // The same path with different bytes on each host: a cache key without the host would hand one
    // mirror's file to the other's client.
    FakeUpstream& debian = serve("debian", {{kShared, "debian's"}});
    FakeUpstream& vendor = serve("vendor", {{kShared, "the vendor's"}});
    ASSERT_NO_FATAL_FAILURE(startProxy());
    // Round 0 fills the cache and round 1 has to be answered from it.
    for (int round = 0; round < 2; ++round) {
        auto a = get("http://deb.lab.test" + kShared);
        ASSERT_TRUE(a) << a.error().text;
        EXPECT_EQ(a->body, "debian's") << round;
        auto b = get("http://pkgs.vendor.test" + kShared);
        ASSERT_TRUE(b) << b.error().text;
        EXPECT_EQ(b->body, "the vendor's") << round;
    }
    EXPECT_TRUE(logged("GET (cache hit): deb.lab.test" + kShared + " -> 200"));
    EXPECT_TRUE(logged("GET (cache hit): pkgs.vendor.test" + kShared + " -> 200"));
    EXPECT_EQ(work_.readFile("cache/" + CacheKey("pkgs.vendor.test" + kShared)).value_or(""), "the vendor's");

    // The first name has a record and the second has none; "*.vendor.test" does not cover
    // vendor.test itself. Both must get the proxy's own 403, not an error from a failed lookup.
    for (const char* url : {"http://other.lab.test/repo/x", "http://vendor.test/repo/x"}) {
        auto refused = get(url);
        ASSERT_TRUE(refused) << url << ": " << refused.error().text;
        EXPECT_EQ(refused->status, 403) << url;
    }
    // One request each shows that round 1 stayed in the cache. Had other.lab.test been let
    // through, it would count here as a second request, since it leads to the same host.
    EXPECT_EQ(debian.requests().size(), 1u);
    EXPECT_EQ(vendor.requests().size(), 1u);
}

// Real apt with one proxy line for two repositories on two hosts: update,
// and each package downloaded twice, the second time from the cache.
TEST_F(NetLabRemotesTest, AptThroughOnePort) {
    // Random bytes will do as packages, because "apt-get download" checks size and digest but
    // unpacks nothing.
    const std::string alpha = RandomBody(1, 40 * 1024), beta = RandomBody(2, 70 * 1024);
    FakeUpstream& debian = serve("debian", Repository("alpha", alpha));
    FakeUpstream& vendor = serve("vendor", Repository("beta", beta));
    ASSERT_NO_FATAL_FAILURE(startProxy());

    TempDir apt;
    // "apt-get download" writes into the current directory. With one directory per pass, the
    // second pass cannot find the first one's files and has to ask the proxy again.
    for (const char* dir : {"etc/apt.conf.d", "etc/sources.list.d", "etc/preferences.d", "etc/trusted.gpg.d",
                            "state/lists/partial", "cache/archives/partial", "log", "dl1", "dl2"})
        ASSERT_TRUE(std::filesystem::create_directories(apt.file(dir)));
    const std::string root = apt.path().string() + "/";
    ASSERT_TRUE(apt.writeFile("state/status", ""));
    ASSERT_TRUE(apt.writeFile("etc/sources.list", "deb [trusted=yes] http://deb.lab.test/repo stable main\n"
                                                  "deb [trusted=yes] http://pkgs.vendor.test/repo stable main\n"));
    // Nothing of the machine's apt configuration is read or written.
    ASSERT_TRUE(apt.writeFile("apt.conf", "Dir \"/\";\nDir::Etc \"" + root + "etc/\";\nDir::Etc::main \"/dev/null\";\n"
                              "Dir::Etc::parts \"" + root + "etc/apt.conf.d/\";\n"
                              "Dir::Etc::sourcelist \"" + root + "etc/sources.list\";\n"
                              "Dir::Etc::sourceparts \"" + root + "etc/sources.list.d/\";\n"
                              "Dir::State \"" + root + "state/\";\nDir::State::status \"" + root + "state/status\";\n"
                              "Dir::Cache \"" + root + "cache/\";\nDir::Log \"" + root + "log/\";\n"
                              "Debug::NoLocking \"true\";\nAPT::Sandbox::User \"root\";\n"
                              "APT::Architecture \"amd64\";\nAPT::Architectures { \"amd64\"; };\n"
                              "Acquire::Languages \"none\";\nAcquire::PDiffs \"false\";\nAcquire::Retries \"0\";\n"
                              "Acquire::http::Proxy \"http://127.0.0.1:" + std::to_string(proxy_.ports.at(0)) +
                              "\";\nAPT::Update::Error-Mode \"any\";\nAPT::Get::Assume-Yes \"true\";\n"));
    auto aptGet = [&](const std::string& dir, std::vector<std::string> args) -> Result<std::string> {
        std::vector<std::string> argv = {"ip", "netns", "exec", lab_->host("proxy").netns(), "env",
                                         "APT_CONFIG=" + root + "apt.conf", "sh", "-c",
                                         "cd \"$0\" && exec apt-get -q \"$@\"", root + dir};
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = RunTool(argv, 60s);
        // apt-get can exit with success and still print warnings, so its output is searched for
        // them too.
        if (out && (out->find("\nW:") != std::string::npos || out->find("\nE:") != std::string::npos))
            return Fail("apt-get warned: " + *out);
        return out;
    };
    auto updated = aptGet("", {"update"});
    ASSERT_TRUE(updated) << updated.error().text;
    for (const char* dir : {"dl1", "dl2"}) {
        auto got = aptGet(dir, {"download", "alpha", "beta"});
        ASSERT_TRUE(got) << dir << ": " << got.error().text;
        EXPECT_EQ(apt.readFile(std::string(dir) + "/alpha_1.0_amd64.deb").value_or(""), alpha) << dir;
        EXPECT_EQ(apt.readFile(std::string(dir) + "/beta_1.0_amd64.deb").value_or(""), beta) << dir;
    }
    // Indexes pass through without being stored, while the packages of the second pass are hits.
    EXPECT_TRUE(logged("GET (no cache): deb.lab.test/repo/dists/stable/Release -> 200"));
    EXPECT_TRUE(logged("GET (no cache): pkgs.vendor.test/repo/dists/stable/main/binary-amd64/Packages -> 200"));
    EXPECT_TRUE(logged("GET (cache hit): deb.lab.test/repo/pool/main/a/alpha/alpha_1.0_amd64.deb -> 200"));
    EXPECT_TRUE(logged("GET (cache hit): pkgs.vendor.test/repo/pool/main/b/beta/beta_1.0_amd64.deb -> 200"));
    // Each package left its mirror once.
    auto fetched = [](const FakeUpstream& m, const std::string& suffix) {
        // Counts by the end of the path, since the mirror has also recorded the requests for its
        // indexes.
        size_t n = 0;
        for (const auto& r : m.requests()) n += r.target.ends_with(suffix);
        return n;
    };
    EXPECT_EQ(fetched(debian, "alpha_1.0_amd64.deb"), 1u);
    EXPECT_EQ(fetched(vendor, "beta_1.0_amd64.deb"), 1u);
}

}  // namespace
}  // namespace debcache
