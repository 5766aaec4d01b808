#pragma once
// Owners of libcurl's C handles: move-only, freed exactly once.

#include <curl/curl.h>
#include <memory>
#include <string>

namespace debcache {

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A header list handed to CURLOPT_HTTPHEADER; it must outlive the transfer.
class Slist {
public:
    // Returns false when libcurl could not allocate the entry.
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list_.get(), line.c_str());
        if (!next) return false;
        list_.release();
        list_.reset(next);
        return true;
    }
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, SlistDeleter> list_;
};

}  // namespace debcache
