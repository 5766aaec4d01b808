#pragma once
// What the process's libcurl handles have in common: the library's one-time
// set-up, and the DNS cache and TLS sessions that every event loop's
// transfers share.

#include <curl/curl.h>

namespace debcache {

// Sets libcurl up once per process; safe to call from any thread.
void EnsureCurlGlobal();

// The share handle holding the process's DNS cache and TLS sessions
// (CURLOPT_SHARE): a mirror's name is looked up once for all loops, not
// once per loop, and a new connection to an https remote resumes a session
// that any loop made instead of a full handshake. Connections stay with
// their loop. Safe for concurrent use; never freed.
CURLSH* ProcessShare();

}  // namespace debcache
