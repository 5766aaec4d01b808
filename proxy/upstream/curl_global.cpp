#include "proxy/upstream/curl_global.hpp"

#include <mutex>

#include "proxy/upstream/curl_handles.hpp"

namespace debcache {
namespace {

// The share's lock: transfers on every loop thread read and fill the cache.
std::mutex dnsLock;

void lockShare(CURL*, curl_lock_data, curl_lock_access, void*) { dnsLock.lock(); }
void unlockShare(CURL*, curl_lock_data, void*) { dnsLock.unlock(); }

}  // namespace

void EnsureCurlGlobal() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)init;
}

CURLSH* SharedDns() {
    static CURLSH* share = [] {
        EnsureCurlGlobal();
        ShareHandle s(curl_share_init());
        if (!s) return static_cast<CURLSH*>(nullptr);
        curl_share_setopt(s.get(), CURLSHOPT_LOCKFUNC, &lockShare);
        curl_share_setopt(s.get(), CURLSHOPT_UNLOCKFUNC, &unlockShare);
        if (curl_share_setopt(s.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
            return static_cast<CURLSH*>(nullptr);
        // Kept for the life of the process: transfers may run until it ends.
        return s.release();
    }();
    return share;
}

}  // namespace debcache
