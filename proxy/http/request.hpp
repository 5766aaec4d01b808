#pragma once
// A client's request as the HTTP server hands it to the handler.

#include <cstdint>
#include <optional>
#include <string>

#include "proxy/header.hpp"
#include "proxy/url.hpp"

namespace debcache {

struct Request {
    std::string method;
    std::string target;       // the request target as sent
    URL url;                  // the target parsed; url.path is decoded
    int versionMajor = 1;
    int versionMinor = 1;
    Header header;            // every header line except Host
    std::string host;         // from the target's authority, else the Host line

    bool isHead() const { return method == "HEAD"; }
    bool atLeast11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

}  // namespace debcache
