#pragma once
// The head of an upstream answer, as libcurl hands it over line by line: the
// status and the header map in the form the proxy relays.

#include <string>
#include <string_view>

#include "proxy/header.hpp"

namespace debcache {

class ResponseHead {
public:
    // Takes one header line (its line end included or not). Returns true
    // when the line ended the head of the final answer; interim 1xx heads
    // are dropped, and each status line starts a fresh header set.
    bool addLine(std::string_view line);

    // Puts the header map of a complete head in relayed form: no
    // Transfer-Encoding (nor Content-Length or Trailer with chunked), no
    // Connection: close (an HTTP/1.0 answer's Connection speaks of
    // keep-alive and stays), Cache-Control: no-cache for a bare Pragma.
    // With gzip that we asked for and got, the encoding headers go too and
    // the result says the body must be decoded.
    bool finish(bool http10, bool addedGzip);

    int status = 0;
    Header header;

private:
    std::string lastName_;  // for folded header lines
};

}  // namespace debcache
