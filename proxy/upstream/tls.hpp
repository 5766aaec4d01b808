#pragma once
// TLS to https remotes, through libcurl and OpenSSL. The peer's certificate
// and its name are always verified (libcurl's defaults, which nothing here
// turns off), against the system's store unless SSL_CERT_FILE or
// SSL_CERT_DIR, OpenSSL's own variables, name other trust anchors.

#include <curl/curl.h>
#include <optional>
#include <string>

namespace debcache {

// Sets the trust anchors of an https transfer: CURLOPT_CAINFO from
// SSL_CERT_FILE and CURLOPT_CAPATH from SSL_CERT_DIR, each only when set (a
// variable that is unset leaves libcurl's default for it). The variables
// are read once, at the first https transfer.
void ApplyTrustAnchors(CURL* easy);

// The cause of a failed https transfer when TLS is what failed, one line
// that says what was wrong: an unknown issuer, a certificate for another
// name, an expired one, a handshake that failed. Nothing when rc is no
// TLS failure.
std::optional<std::string> TlsFailureText(CURL* easy, CURLcode rc, const char* errbuf);

}  // namespace debcache
