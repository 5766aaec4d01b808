#pragma once
// Content-Type guessing for bodies that arrive without one (upstream
// responses lacking the header, and the proxy's own error texts). The
// decision looks only at the leading bytes, so it is cheap enough to run on
// every such response.

#include <string_view>

namespace debcache {

// Returns the Content-Type for data judged by at most its first 512 bytes;
// "application/octet-stream" when nothing more specific fits. The result
// points at static storage.
std::string_view DetectContentType(std::string_view data);

}  // namespace debcache
