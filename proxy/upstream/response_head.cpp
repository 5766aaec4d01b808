#include "proxy/upstream/response_head.hpp"

#include <cstdint>
#include <optional>

#include "proxy/hop_headers.hpp"

namespace debcache {
namespace {

bool isInterim(int status) { return status >= 100 && status < 200 && status != 101; }

// A Content-Length value in decimal digits, or nullopt.
std::optional<uint64_t> lengthOf(std::string_view v) {
    if (v.empty() || v.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// The one length that every Content-Length line (and every member of a
// comma-separated list in one) gives, or the fault.
Result<uint64_t> agreedLength(const Header::Values& values) {
    std::optional<uint64_t> agreed;
    std::optional<Error> fault;
    for (std::string_view v : values) {
        AnyListItem(v, [&](std::string_view item) {
            auto n = lengthOf(item);
            if (!n) fault = Error{"invalid content-length in the answer"};
            else if (agreed && *agreed != *n) fault = Error{"conflicting content-length values in the answer"};
            agreed = n;
            return fault.has_value();
        });
        if (fault) return std::unexpected(*fault);
    }
    if (!agreed) return Fail("invalid content-length in the answer");
    return *agreed;
}

}  // namespace

Result<bool> ResponseHead::addLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a fresh header set (interim answers).
        header = Header();
        lastName_.clear();
        status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view code = line.substr(sp + 1, 3);
            int v = 0;
            for (char c : code) {
                if (c < '0' || c > '9') {
                    v = -1;
                    break;
                }
                v = v * 10 + (c - '0');
            }
            if (code.size() == 3 && v >= 0) status = v;
        }
        if (isInterim(status) && ++interim_ > maxInterim)
            return Fail("more than " + std::to_string(maxInterim) + " interim 1xx answers");
        return false;
    }
    if (line.empty()) return !isInterim(status);
    if (line.front() == ' ' || line.front() == '\t') {
        // obsolete line folding: the continuation joins the previous value
        if (auto* values = const_cast<Header::Values*>(header.values(lastName_)); values && !values->empty()) {
            line = TrimBlanks(line);
            values->back().append(" ").append(line);
        }
        return false;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) {
        // No client can be trusted to read such a line the way we would:
        // "X Bad Name", a control byte, white space before the colon.
        lastName_.clear();
        return false;
    }
    lastName_ = CanonicalHeaderKey(name);
    header.Add(lastName_, std::string(TrimBlanks(line.substr(colon + 1))));
    return false;
}

Result<bool> ResponseHead::finish(bool addedGzip) {
    bool chunked = false;
    if (auto* te = header.values("Transfer-Encoding")) {
        for (std::string_view v : *te) {
            AnyListItem(v, [&](std::string_view coding) {
                if (EqualFold(coding, "chunked")) chunked = true;
                else if (!coding.empty()) otherTransferCoding = true;
                return false;
            });
        }
        header.Del("Transfer-Encoding");
    }
    if (chunked) {
        header.Del("Content-Length");
    } else if (auto* cl = header.values("Content-Length")) {
        // Several lines of one length are one length; lengths that differ
        // leave the body's end unknown, to us and to every client after us.
        auto length = agreedLength(*cl);
        if (!length) return std::unexpected(length.error());
        header.Set("Content-Length", std::to_string(*length));
    }
    // The mirror's connection with us is no client's business, nor a
    // later hit's.
    HopHeaders::OfResponse(header).RemoveFrom(header);
    if (header.Get("Pragma") == "no-cache" && !header.Has("Cache-Control")) header.Set("Cache-Control", "no-cache");
    if (addedGzip && EqualFold(header.Get("Content-Encoding"), "gzip")) {
        header.Del("Content-Encoding");
        header.Del("Content-Length");
        return true;
    }
    return false;
}

}  // namespace debcache
