#include "proxy/upstream/response_head.hpp"

namespace debcache {

bool ResponseHead::addLine(std::string_view line) {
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
        return false;
    }
    if (line.empty()) return !(status >= 100 && status < 200 && status != 101);
    if (line.front() == ' ' || line.front() == '\t') {
        // obsolete line folding: the continuation joins the previous value
        if (auto* values = const_cast<Header::Values*>(header.values(lastName_)); values && !values->empty()) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            values->back().append(" ").append(line);
        }
        return false;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    lastName_ = CanonicalHeaderKey(name);
    header.Add(lastName_, std::string(value));
    return false;
}

bool ResponseHead::finish(bool http10, bool addedGzip) {
    bool chunked = false;
    if (auto* te = header.values("Transfer-Encoding")) {
        for (auto& v : *te) chunked = chunked || HasToken(v, "chunked");
        header.Del("Transfer-Encoding");
    }
    if (chunked) {
        header.Del("Content-Length");
        header.Del("Trailer");
    }
    if (auto* conn = header.values("Connection")) {
        bool close = false;
        for (auto& v : *conn) close = close || HasToken(v, "close");
        if (close && !http10) header.Del("Connection");
    }
    if (header.Get("Pragma") == "no-cache" && !header.Has("Cache-Control")) header.Set("Cache-Control", "no-cache");
    if (addedGzip && EqualFold(header.Get("Content-Encoding"), "gzip")) {
        header.Del("Content-Encoding");
        header.Del("Content-Length");
        return true;
    }
    return false;
}

}  // namespace debcache
