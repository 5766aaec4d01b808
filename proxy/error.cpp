#include "proxy/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace debcache {

bool IsNoRoom(int err) { return err == ENOSPC || err == EDQUOT; }

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    std::string text(msg);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace debcache
