#pragma once
// Certificates for the TLS remotes of the tests, made by the openssl
// command when a test first asks for them and removed when the test
// process ends: a CA of the tests', server certificates that it signed
// (one for the names the tests give their remotes, one for another name,
// one that has expired), and a second CA that signed none of them.

#include <string>

#include "support/temp_dir.hpp"

namespace debcache {

// A server's certificate and key, as PEM files.
struct TlsIdentity {
    std::string certFile;
    std::string keyFile;
};

struct TestCertificates {
    // The names the good certificates hold.
    static constexpr const char* kHost = "localhost";          // with 127.0.0.1 and ::1
    static constexpr const char* kProxiedHost = "mirror.test";  // reached through a CONNECT proxy
    static constexpr const char* kLabHost = "mirror.netlab.test";

    std::string caFile;       // the CA that signed the identities below
    std::string otherCaFile;  // a CA that signed none of them
    TlsIdentity good;         // kHost, kProxiedHost, kLabHost, 127.0.0.1, ::1; valid now
    TlsIdentity otherName;    // other.example only
    TlsIdentity expired;      // the good names, expired a day ago

    // Made once per test process; a failure is a test failure, and leaves
    // the paths empty.
    static const TestCertificates& Get();
};

}  // namespace debcache
