// https remotes, through the built program: the fake repository server
// behind a TLS front of the tests (support/tls_front.hpp), with
// certificates made for the run (support/test_certs.hpp). What is relayed
// and stored must be what it is over http; what fails verification must
// fail with a cause that says why, and store nothing.

#include <gtest/gtest.h>

#include <sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bodies.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_upstream.hpp"
#include "support/netlab_tool.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/tls_front.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

const std::string kPackage = "/pool/main/h/hello/hello_2.10-2_amd64.deb";
const std::string kIndex = "/dists/bookworm/InRelease";

// The environment of a proxy under test: no outgoing proxy of the
// machine's, and the trust anchors given (an empty value leaves it unset).
ProcessEnv tlsEnv(const std::string& certFile, const std::string& certDir = "",
                  std::vector<std::pair<std::string, std::string>> more = {}) {
    ProcessEnv env;
    env.unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "SSL_CERT_FILE", "SSL_CERT_DIR"};
    if (!certFile.empty()) env.set.emplace_back("SSL_CERT_FILE", certFile);
    if (!certDir.empty()) env.set.emplace_back("SSL_CERT_DIR", certDir);
    for (auto& kv : more) env.set.push_back(std::move(kv));
    return env;
}

std::string httpsRemote(int port, const std::string& host = TestCertificates::kHost) {
    return "https://" + host + ":" + std::to_string(port);
}

std::string logLine(std::string_view mode, const std::string& remote, const std::string& path,
                    std::string_view tail) {
    return "GET (" + std::string(mode) + "): " + remote + path + " -> " + std::string(tail);
}

// A repository behind a TLS front with the given identity.
struct TlsRepository {
    explicit TlsRepository(const TlsIdentity& identity) : front(backend.port(), identity) {}
    FakeUpstream backend;
    TlsFront front;
};

// A server that speaks plain http, answering whatever comes first with a
// 400 as such a server does, without waiting for a request head.
struct PlainAnswer {
    PlainAnswer() {
        auto listening = testio::ListenLoopback(0);
        if (!listening) {
            ADD_FAILURE() << listening.error().text;
            return;
        }
        fd = listening->first;
        port = listening->second;
        thread = std::thread([this] {
            auto deadline = testio::After(testio::kDefaultTimeout);
            if (!testio::WaitFor(fd, POLLIN, deadline).value_or(false)) return;
            int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            if (testio::WaitFor(conn, POLLIN, deadline).value_or(false)) {
                char buf[4096];
                (void)::recv(conn, buf, sizeof buf, 0);
                testio::SendAll(conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                std::chrono::seconds(5));
            }
            ::close(conn);
        });
    }
    ~PlainAnswer() {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes a wait that saw no connection
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    int port = 0;
    std::thread thread;
};

class HttpsTest : public ::testing::Test {
protected:
    const TestCertificates& certs = TestCertificates::Get();

    void start(const std::string& remote, const ProcessEnv& env) {
        auto running = StartProxyFor(work, remote, {}, env);
        ASSERT_TRUE(running) << running.error().text;
        proxy = std::move(*running);
    }

    bool logged(const std::string& line) { return proxy.process->waitForStdout("\n" + line + "\n"); }

    TempDir work;
    RunningProxy proxy;
};

// ------------------------------------------------------------ what works over TLS

// Misses, hits and pass-through as over http, a gzip answer decoded on the
// way; one TLS connection per loop at most, and every handshake after the
// first resumes its session, whichever loop makes it.
TEST_F(HttpsTest, MissHitAndPassThrough) {
    const std::string package = RandomBody(1, 300 * 1024);
    const std::string text = "Package: hello\nVersion: 2.10-2\n\n";
    TlsRepository repo(certs.good);
    repo.backend.setHandler([&](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == kPackage) {
            conn.respond(200, {}, package);
        } else if (req.target == "/pool/main/h/hello/hello.txt") {
            conn.respond(200, {{"Content-Encoding", "gzip"}}, GzipString(text));
        } else if (req.target == kIndex) {
            conn.respond(200, {}, "index");
        } else {
            conn.respond(404);
        }
    });
    const std::string remote = httpsRemote(repo.front.port());
    ASSERT_NO_FATAL_FAILURE(start(remote, tlsEnv(certs.caFile)));
    EXPECT_TRUE(proxy.process->waitForStdout("Proxy Rule 1: 127.0.0.1:" + std::to_string(proxy.port) + " -> " +
                                             remote + "\n"));

    // All on one client connection, so on one of the program's loops.
    auto client = RawClient::Connect(proxy.port);
    ASSERT_TRUE(client) << client.error().text;
    auto exchange = [&](const std::string& path) -> Result<RawResponse> {
        if (auto sent = client->send("GET " + path + " HTTP/1.1\r\nHost: cachehost\r\n\r\n"); !sent)
            return std::unexpected(sent.error());
        return client->readResponse();
    };
    for (int round = 0; round < 2; ++round) {
        const char* mode = round == 0 ? "cache miss" : "cache hit";
        auto got = exchange(kPackage);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->status, 200) << round;
        EXPECT_TRUE(got->body == package) << round << ": " << got->body.size() << " bytes";
        EXPECT_TRUE(logged(logLine(mode, remote, kPackage, "200"))) << round;

        auto index = exchange(kIndex);
        ASSERT_TRUE(index) << index.error().text;
        EXPECT_EQ(index->body, "index") << round;

        auto gz = exchange("/pool/main/h/hello/hello.txt");
        ASSERT_TRUE(gz) << gz.error().text;
        EXPECT_EQ(gz->body, text) << round;
    }
    // Each loop kept its connection for every request: the client's for
    // what passes through, its neighbour for the misses it fetched (the
    // same loop where the program has only one).
    cpu_set_t cpus;
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    EXPECT_EQ(repo.backend.connectionCount(), CPU_COUNT(&cpus) > 1 ? 2 : 1);
    EXPECT_EQ(work.readFile("cache/%2Fpool%2Fmain%2Fh%2Fhello%2Fhello_2.10-2_amd64.deb").value_or(""), package);
    EXPECT_EQ(work.readFile("cache/%2Fpool%2Fmain%2Fh%2Fhello%2Fhello.txt").value_or(""), text);
    EXPECT_FALSE(work.exists("cache/%2Fdists%2Fbookworm%2FInRelease"));

    // Two misses and two pass-throughs reached the remote; hits did not.
    std::vector<std::string> seen;
    for (const auto& r : repo.backend.requests()) {
        seen.push_back(r.target);
        EXPECT_EQ(r.header("Host"), std::string(TestCertificates::kHost) + ":" + std::to_string(repo.front.port()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{kPackage, kIndex, "/pool/main/h/hello/hello.txt", kIndex}));

    // Client connections of their own come to other loops, whose new
    // connections resume the first one's session.
    for (int i = 0; i < 4; ++i) {
        auto index = HttpGet(proxy.port, kIndex);
        ASSERT_TRUE(index) << index.error().text;
        EXPECT_EQ(index->body, "index");
    }
    EXPECT_GT(repo.front.handshakes(), 1);
    EXPECT_EQ(repo.front.handshakes() - repo.front.resumed(), 1) << repo.front.handshakes() << " handshakes";
}

// The remote in each form it may take, the scheme in any case; SSL_CERT_DIR
// names a directory of hashed anchors as OpenSSL's own does.
TEST_F(HttpsTest, RemoteForms) {
    TlsRepository repo(certs.good);
    repo.backend.serveFiles({{"/pool/a.deb", "package a"}});
    FakeUpstream plain;
    plain.serveFiles({{"/pool/a.deb", "package a"}});
    // A directory of anchors under their hashed names, as OpenSSL reads one.
    TempDir anchors;
    std::ifstream ca(certs.caFile);
    ASSERT_TRUE(ca) << certs.caFile;
    ASSERT_TRUE(anchors.writeFile("ca.pem", std::string(std::istreambuf_iterator<char>(ca), {})));
    auto rehashed = RunTool({"openssl", "rehash", anchors.path()});
    ASSERT_TRUE(rehashed) << rehashed.error().text;

    struct Case {
        const char* name;
        std::string remote;
        ProcessEnv env;
    };
    const std::string tlsPort = std::to_string(repo.front.port());
    const std::vector<Case> cases = {
        {"http scheme is a bare host", "http://127.0.0.1:" + std::to_string(plain.port()), tlsEnv("")},
        {"upper-case scheme and a trailing slash", "HTTPS://localhost:" + tlsPort + "/", tlsEnv(certs.caFile)},
        {"an address", "https://127.0.0.1:" + tlsPort, tlsEnv(certs.caFile)},
        {"anchors from SSL_CERT_DIR", "https://localhost:" + tlsPort, tlsEnv("", anchors.path())},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto running = StartProxyFor(dir, c.remote, {}, c.env);
        ASSERT_TRUE(running) << c.name << ": " << running.error().text;
        auto got = HttpGet(running->port, "/pool/a.deb");
        ASSERT_TRUE(got) << c.name << ": " << got.error().text;
        EXPECT_EQ(got->status, 200) << c.name << ": " << got->body;
        EXPECT_EQ(got->body, "package a") << c.name;
        EXPECT_TRUE(running->process->waitForStdout(" -> " + c.remote + "\n")) << c.name;
        EXPECT_TRUE(running->process->waitForStdout("GET (cache miss): " + c.remote + "/pool/a.deb -> 200\n"))
            << c.name;
        EXPECT_EQ(dir.readFile("cache/%2Fpool%2Fa.deb").value_or(""), "package a") << c.name;
    }
}

// A remote that names another scheme, or more than a host: every request
// fails with the cause, as a host that no URL can carry does.
TEST_F(HttpsTest, UnusableRemotesFailEachRequest) {
    struct Case {
        std::string remote;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"ftp://mirror.test", "remote ftp://mirror.test: unsupported protocol scheme \"ftp\""},
        {"https://mirror.test/debian", "remote https://mirror.test/debian: only a host and port may follow the scheme"},
        {"https://user:pw@mirror.test", "remote https://user:pw@mirror.test: user information is not supported"},
        {"https://", "remote https://: missing host"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto running = StartProxyFor(dir, c.remote, {}, tlsEnv(""));
        ASSERT_TRUE(running) << c.remote << ": " << running.error().text;
        EXPECT_TRUE(running->process->waitForStdout(" -> " + c.remote + "\n")) << c.remote;
        auto got = HttpGet(running->port, "/pool/a.deb");
        ASSERT_TRUE(got) << c.remote << ": " << got.error().text;
        EXPECT_EQ(got->status, 500) << c.remote;
        EXPECT_EQ(got->body, c.cause);
        EXPECT_TRUE(running->process->waitForStdout("GET (cache miss): " + c.remote +
                                                    "/pool/a.deb -> failed to create a new request: " + c.cause + "\n"))
            << c.remote;
        EXPECT_FALSE(dir.exists("cache/%2Fpool%2Fa.deb")) << c.remote;
    }
}

// ------------------------------------------------------------ what fails verification

TEST_F(HttpsTest, CertificatesThatFailVerification) {
    struct Case {
        const char* name;
        const TlsIdentity* identity;  // none: the remote speaks plain http
        std::string certFile;         // SSL_CERT_FILE, "" for the system's store
        std::string cause;            // after "GET https://localhost:PORT/pool/a.deb: "
    };
    const std::string missingFile = work.file("no/Such-CA.pem");
    const std::vector<Case> cases = {
        {"unknown issuer, other anchors", &certs.good, certs.otherCaFile,
         "tls: certificate signed by unknown issuer: unable to get local issuer certificate"},
        {"unknown issuer, system store", &certs.good, "",
         "tls: certificate signed by unknown issuer: unable to get local issuer certificate"},
        {"another name", &certs.otherName, certs.caFile,
         "tls: certificate is for another name: no alternative certificate subject name matches target host name "
         "'localhost'"},
        {"expired", &certs.expired, certs.caFile, "tls: certificate has expired"},
        {"no TLS at all", nullptr, certs.caFile, "tls: handshake failed: "},
        {"anchors that cannot be read", &certs.good, missingFile,
         "tls: cannot use the trust anchors: error setting certificate file: " + missingFile},
    };
    for (const auto& c : cases) {
        TlsRepository repo(c.identity ? *c.identity : certs.good);
        repo.backend.serveFiles({{"/pool/a.deb", "package a"}});
        PlainAnswer plain;
        TempDir dir;
        const std::string remote = httpsRemote(c.identity ? repo.front.port() : plain.port);
        auto running = StartProxyFor(dir, remote, {}, tlsEnv(c.certFile));
        ASSERT_TRUE(running) << c.name << ": " << running.error().text;
        auto got = HttpGet(running->port, "/pool/a.deb");
        ASSERT_TRUE(got) << c.name << ": " << got.error().text;
        const std::string cause = "GET " + remote + "/pool/a.deb: " + c.cause;
        EXPECT_EQ(got->status, 500) << c.name;
        // A failed handshake's own words are OpenSSL's: only their start is ours.
        if (c.identity) {
            EXPECT_EQ(got->body, cause) << c.name;
        } else {
            EXPECT_TRUE(got->body.starts_with(cause)) << c.name << ": " << got->body;
        }
        EXPECT_TRUE(running->process->waitForStdout(logLine("cache miss", remote, "/pool/a.deb",
                                                            "failed to GET: " + (c.identity ? cause + "\n" : cause))))
            << c.name << ": " << running->process->stdoutText();
        EXPECT_EQ(dir.listDir("cache").value_or(std::vector<std::string>{"?"}), std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(repo.backend.requestCount(), 0u) << c.name;
    }
}

// A remote that takes the connection and never answers the ClientHello
// fails at the handshake's own limit, long before the connect limit.
TEST_F(HttpsTest, SilentHandshakeFailsAtItsLimit) {
    // Listening, so the kernel completes the TCP handshake; never accepted.
    auto silent = testio::ListenLoopback(0);
    ASSERT_TRUE(silent) << silent.error().text;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{silent->first};
    const std::string remote = "https://127.0.0.1:" + std::to_string(silent->second);
    ASSERT_NO_FATAL_FAILURE(start(remote, tlsEnv(certs.caFile)));
    auto got = HttpGet(proxy.port, "/pool/a.deb", {}, 25s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 500);
    EXPECT_EQ(got->body, "GET " + remote + "/pool/a.deb: tls: handshake timed out after 10s");
    EXPECT_FALSE(work.exists("cache/%2Fpool%2Fa.deb"));
}

// ------------------------------------------------------------ redirects and proxies

// To plain http never, to https on another host always.
TEST_F(HttpsTest, RedirectsStayOnTls) {
    TlsRepository other(certs.good);
    other.backend.serveFiles({{"/elsewhere/a.deb", "moved a"}});
    TlsRepository repo(certs.good);
    const std::string plainTarget = "http://127.0.0.1:" + std::to_string(other.backend.port()) + "/elsewhere/a.deb";
    const std::string tlsTarget = "https://127.0.0.1:" + std::to_string(other.front.port()) + "/elsewhere/a.deb";
    repo.backend.setHandler([&](const UpstreamRequest& req, UpstreamConn& conn) {
        if (req.target == "/pool/down.deb") {
            conn.respond(302, {{"Location", plainTarget}});
        } else if (req.target == "/pool/across.deb") {
            conn.respond(301, {{"Location", tlsTarget}});
        } else {
            conn.respond(404);
        }
    });
    const std::string remote = httpsRemote(repo.front.port());
    ASSERT_NO_FATAL_FAILURE(start(remote, tlsEnv(certs.caFile)));

    auto down = HttpGet(proxy.port, "/pool/down.deb");
    ASSERT_TRUE(down) << down.error().text;
    const std::string cause = "GET " + remote + "/pool/down.deb: refused redirect from https to " + plainTarget;
    EXPECT_EQ(down->status, 500);
    EXPECT_EQ(down->body, cause);
    EXPECT_TRUE(logged(logLine("cache miss", remote, "/pool/down.deb", "failed to GET: " + cause)));
    EXPECT_EQ(other.backend.requestCount(), 0u);

    auto across = HttpGet(proxy.port, "/pool/across.deb");
    ASSERT_TRUE(across) << across.error().text;
    EXPECT_EQ(across->status, 200);
    EXPECT_EQ(across->body, "moved a");
    EXPECT_TRUE(logged(logLine("cache miss", remote, "/pool/across.deb", "200")));
    EXPECT_EQ(work.listDir("cache").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"%2Fpool%2Facross.deb"});
}

// HTTPS_PROXY carries https requests through a CONNECT tunnel; the name is
// the proxy's to resolve, and the certificate is still checked against it.
TEST_F(HttpsTest, ThroughAConnectProxy) {
    TlsRepository repo(certs.good);
    repo.backend.serveFiles({{"/pool/a.deb", "package a"}});
    ConnectProxy tunnel;
    const std::string remote = httpsRemote(repo.front.port(), TestCertificates::kProxiedHost);
    ASSERT_NO_FATAL_FAILURE(start(remote, tlsEnv(certs.caFile, "", {{"HTTPS_PROXY", tunnel.hostPort()}})));
    for (const char* mode : {"cache miss", "cache hit"}) {
        auto got = HttpGet(proxy.port, "/pool/a.deb");
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->status, 200) << got->body;
        EXPECT_EQ(got->body, "package a");
        EXPECT_TRUE(logged(logLine(mode, remote, "/pool/a.deb", "200")));
    }
    auto index = HttpGet(proxy.port, kIndex);
    ASSERT_TRUE(index) << index.error().text;
    EXPECT_EQ(index->status, 404);
    const std::string connect = "CONNECT " + std::string(TestCertificates::kProxiedHost) + ":" +
                                std::to_string(repo.front.port()) + " HTTP/1.1";
    auto seen = tunnel.requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& line : seen) EXPECT_EQ(line, connect);
    EXPECT_EQ(repo.backend.requestCount(), 2u);
    EXPECT_EQ(work.readFile("cache/%2Fpool%2Fa.deb").value_or(""), "package a");
}

}  // namespace
}  // namespace debcache
