#include "proxy/upstream/curl_global.hpp"

#include <array>
#include <mutex>

#include "proxy/upstream/curl_handles.hpp"

namespace debcache {
namespace {

// The share's locks, one per kind of data: transfers on every loop thread
// read and fill the DNS cache and the sessions, and a lookup need not wait
// for a session to be stored.
std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

}  // namespace

void EnsureCurlGlobal() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)init;
}

CURLSH* ProcessShare() {
    static CURLSH* share = [] {
        EnsureCurlGlobal();
        ShareHandle s(curl_share_init());
        if (!s) return static_cast<CURLSH*>(nullptr);
        curl_share_setopt(s.get(), CURLSHOPT_LOCKFUNC, &lockShare);
        curl_share_setopt(s.get(), CURLSHOPT_UNLOCKFUNC, &unlockShare);
        if (curl_share_setopt(s.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
            return static_cast<CURLSH*>(nullptr);
        // Without sessions shared, every loop makes full handshakes of its own.
        curl_share_setopt(s.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // Kept for the life of the process: transfers may run until it ends.
        return s.release();
    }();
    return share;
}

}  // namespace debcache
