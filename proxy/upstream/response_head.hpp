#pragma once
// The head of an upstream answer, as libcurl hands it over line by line: the
// status and the header map in the form the proxy relays. A head that no
// client could be given safely is a fault: the fetch fails before anything
// of it is relayed.

#include <string>
#include <string_view>

#include "proxy/error.hpp"
#include "proxy/header.hpp"

namespace debcache {

class ResponseHead {
public:
    // Interim 1xx answers taken before the final one; one more is a fault.
    static constexpr int maxInterim = 5;

    // Takes one header line (its line end included or not). Returns true
    // when the line ended the head of the final answer; interim 1xx heads
    // are dropped, and each status line starts a fresh header set. A line
    // whose name is no token is dropped, with its continuation lines.
    Result<bool> addLine(std::string_view line);

    // Puts the header map of a complete head in relayed form: no
    // Transfer-Encoding (nor Content-Length with chunked), none of the
    // fields of our hop alone (HopHeaders), Cache-Control: no-cache for a
    // bare Pragma, one Content-Length where the remote repeated the same
    // one. With gzip that we asked for and got, the encoding headers go too
    // and the result says the body must be decoded. Content-Length values
    // that disagree, or are no length, are a fault: no framing could be
    // relayed.
    Result<bool> finish(bool addedGzip);

    int status = 0;
    Header header;
    // The remote applied transfer codings besides chunked (gzip, say): the
    // body is coded in a way that only the client that asked for it knows.
    bool otherTransferCoding = false;

private:
    std::string lastName_;  // for folded header lines; empty after a dropped line
    int interim_ = 0;
};

}  // namespace debcache
