/*
 * Points libcurl at the trust anchors named by the environment, and turns a failed TLS transfer
 * into one line of text. The anchors are read once and shared by the transfers of the process. For
 * a failure, the libcurl code picks the kind of message; a certificate failure is then told apart
 * by libcurl's own words first and OpenSSL's verify result second.
 */
#include "proxy/upstream/tls.hpp"

#include <cstdlib>
#include <openssl/x509.h>
#include <string_view>

namespace debcache {

namespace {

struct TrustAnchors {
    std::string file;
    std::string dir;
};

const TrustAnchors& processTrustAnchors() {
    static const TrustAnchors anchors = [] {
        auto get = [](const char* name) {
            const char* v = std::getenv(name);
            // Copies the value, as later changes to the environment may invalidate getenv's
            // pointer. Unset and empty both become "".
            return std::string(v ? v : "");
        };
        return TrustAnchors{get("SSL_CERT_FILE"), get("SSL_CERT_DIR")};
    }();
    return anchors;
}

// libcurl's words in house style: one line, without its own "SSL: " or
// "SSL certificate problem: " lead-in, in lower case unless they name a
// file, whose name must stay as it is.
std::string houseStyle(std::string_view text, bool lower = true) {
    // Each lead-in is tried once, in this order, so a text that starts with both loses both.
    for (std::string_view lead : {"SSL certificate problem: ", "SSL: "})
        if (text.starts_with(lead)) text.remove_prefix(lead.size());
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r') c = ' ';
        out += (lower && c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// errbuf must be a terminated string, possibly empty. The words are searched before result is
// looked at, because a name mismatch found by libcurl itself need not show there.
std::string verifyFailure(long result, const char* errbuf) {
    // The chain was good and libcurl's own check of the name failed (the
    // result then says nothing, or nothing useful).
    const std::string_view words = errbuf;
    if (words.find("target host name") != std::string_view::npos)
        return "tls: certificate is for another name: " + houseStyle(errbuf);
    switch (result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return std::string("tls: certificate signed by unknown issuer: ") + X509_verify_cert_error_string(result);
        case X509_V_ERR_HOSTNAME_MISMATCH:
            return "tls: certificate is for another name";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "tls: certificate has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "tls: certificate is not yet valid";
        default:
            return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(result);
    }
}

}  // namespace

void ApplyTrustAnchors(CURL* easy) {
    const TrustAnchors& anchors = processTrustAnchors();
    // The setting is skipped when empty, which keeps libcurl's default. libcurl copies string
    // options, so the handle does not depend on this storage.
    if (!anchors.file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, anchors.file.c_str());
    if (!anchors.dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, anchors.dir.c_str());
}

std::optional<std::string> TlsFailureText(CURL* easy, CURLcode rc, const char* errbuf) {
    switch (rc) {
        case CURLE_PEER_FAILED_VERIFICATION: {
            // Gives a defined value even if the query below does not fill it in.
            long result = X509_V_OK;
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result);
            return verifyFailure(result, errbuf);
        }
        case CURLE_SSL_CONNECT_ERROR:
            // An empty buffer means libcurl left no detail, and the general text of the code
            // stands in.
            return "tls: handshake failed: " + houseStyle(errbuf[0] ? errbuf : curl_easy_strerror(rc));
        case CURLE_SSL_CACERT_BADFILE:
            // Case is kept here, as the text may name a file.
            return "tls: cannot use the trust anchors: " + houseStyle(errbuf[0] ? errbuf : curl_easy_strerror(rc), false);
        default:
            return std::nullopt;
    }
}

}  // namespace debcache
