#pragma once
// What the process's libcurl handles have in common: the library's one-time
// set-up, and the DNS cache that every event loop's transfers share.

#include <curl/curl.h>

namespace debcache {

// Sets libcurl up once per process; safe to call from any thread.
void EnsureCurlGlobal();

// The share handle holding the process's DNS cache (CURLOPT_SHARE): a
// mirror's name is looked up once for all loops, not once per loop. Safe
// for concurrent use; never freed.
CURLSH* SharedDns();

}  // namespace debcache
