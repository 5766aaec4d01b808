#pragma once
// Reason phrases for the status lines the proxy writes itself.

#include <string>

namespace debcache {

// The registered reason phrase of code, or "status code NNN" for a code
// without one (upstreams may send any three-digit code, and it is passed on).
std::string StatusText(int code);

// "HTTP/1.1 404 Not Found\r\n", or with "HTTP/1.0" when http11 is false.
std::string StatusLine(bool http11, int code);
// The same, appended to out.
void AppendStatusLine(std::string& out, bool http11, int code);

}  // namespace debcache
