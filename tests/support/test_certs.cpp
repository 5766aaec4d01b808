/*
 * Makes a set of TLS certificates once per process by running the openssl command line in a
 * temporary directory. Two self-signed CAs come first, then three server certificates signed by
 * the first of them, and the resulting file paths are handed out through TestCertificates::Get.
 * The first failing step ends the sequence, and its error travels up to Get, which records it as a
 * test failure.
 */
#include "support/test_certs.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/netlab_tool.hpp"

namespace debcache {

namespace {

// EC keys: quick to make, so the first TLS test does not wait for them.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

Result<> run(std::vector<std::string> argv) {
    auto ran = RunTool(argv, std::chrono::seconds(30));
    if (!ran) return std::unexpected(ran.error());
    return {};
}

Result<> makeCa(const TempDir& dir, const std::string& name) {
    std::vector<std::string> argv = {"openssl", "req", "-x509"};
    argv.insert(argv.end(), kNewKey.begin(), kNewKey.end());
    argv.insert(argv.end(), {"-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".crt"), "-days", "3650",
                             "-subj", "/CN=debcache test " + name, "-addext", "basicConstraints=critical,CA:TRUE",
                             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return run(argv);
}

// A server certificate for the names, signed by the CA; days below zero
// give one that has expired.
Result<TlsIdentity> makeServer(const TempDir& dir, const std::string& name, const std::string& altNames, int days) {
    // These files share the stem name, so two identities in one directory need different names or
    // the later would overwrite the earlier.
    const std::string key = dir.file(name + ".key"), csr = dir.file(name + ".csr"), crt = dir.file(name + ".crt"),
                      ext = dir.file(name + ".ext");
    std::vector<std::string> req = {"openssl", "req", "-new"};
    req.insert(req.end(), kNewKey.begin(), kNewKey.end());
    req.insert(req.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=" + name});
    if (auto r = run(req); !r) return std::unexpected(r.error());
    // The names go in an extension file at signing time, because openssl x509 -req does not by
    // default copy extensions from the request.
    if (auto w = dir.writeFile(name + ".ext", "subjectAltName=" + altNames +
                                                  "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        !w)
        return std::unexpected(w.error());
    // Reads ca.crt and ca.key, so makeCa must have run for "ca" in this directory. With days at -1
    // the end date falls one day before the signing.
    if (auto r = run({"openssl", "x509", "-req", "-in", csr, "-CA", dir.file("ca.crt"), "-CAkey", dir.file("ca.key"),
                      "-CAcreateserial", "-days", std::to_string(days), "-extfile", ext, "-out", crt});
        !r)
        return std::unexpected(r.error());
    return TlsIdentity{crt, key};
}

Result<TestCertificates> make(const TempDir& dir) {
    TestCertificates c;
    if (auto r = makeCa(dir, "ca"); !r) return std::unexpected(r.error());
    // Signs none of the server certificates, so a client that trusts this CA alone should reject
    // them.
    if (auto r = makeCa(dir, "other-ca"); !r) return std::unexpected(r.error());
    c.caFile = dir.file("ca.crt");
    c.otherCaFile = dir.file("other-ca.crt");
    // The last entry is the prefix "IP:" followed by the IPv6 address "::1", hence three colons in
    // a row.
    const std::string names = std::string("DNS:") + TestCertificates::kHost + ",DNS:" +
                              TestCertificates::kProxiedHost + ",DNS:" + TestCertificates::kLabHost +
                              ",IP:127.0.0.1,IP:::1";
    auto good = makeServer(dir, "good", names, 30);
    if (!good) return std::unexpected(good.error());
    auto other = makeServer(dir, "other-name", "DNS:other.example", 30);
    if (!other) return std::unexpected(other.error());
    // Uses the same names and CA as good, so a rejection can be put down to the date; other-name
    // likewise differs in its names and not in its lifetime.
    auto expired = makeServer(dir, "expired", names, -1);
    if (!expired) return std::unexpected(expired.error());
    c.good = *good;
    c.otherName = *other;
    c.expired = *expired;
    return c;
}

}  // namespace

const TestCertificates& TestCertificates::Get() {
    static TempDir* dir = nullptr;
    static TestCertificates certs;
    static std::once_flag once;
    // Concurrent first callers wait here until the files exist. A failure returns normally from
    // the lambda, so it counts as done: later calls do not retry and get the default-constructed
    // certs, while the failure is recorded during the first call.
    std::call_once(once, [] {
        // Lives as long as the process; removed by its destructor at exit.
        static TempDir kept;
        dir = &kept;
        auto made = make(*dir);
        if (!made) {
            ADD_FAILURE() << "making the test certificates: " << made.error().text;
            return;
        }
        certs = std::move(*made);
    });
    return certs;
}

}  // namespace debcache
