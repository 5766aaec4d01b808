#pragma once
// Which answers speak to one client in particular (RFC 9111, 3, 3.5 and
// 5.2.2): those go to the client that asked for them and to nobody else, so
// they are neither stored nor shared with a herd, and a client without the
// credentials of the one that asked never gets them from the cache.

#include "proxy/header.hpp"

namespace debcache {

// Whether the answer to a request (its headers, and whether its target
// carried user information) is meant for its own client only:
//  - it sets a cookie, or says Cache-Control private or no-store;
//  - the request had credentials (Authorization, or user information in
//    the target), unless the answer says public, s-maxage or
//    must-revalidate, which allow a shared cache to keep it;
//  - the request had a Cookie;
//  - it varies on a request header other than Accept-Encoding (whose
//    answers the rule of encoded bodies already keeps out), or on "*".
// no-cache and max-age=0 do not make it private: a cache that keeps it must
// revalidate it, and pool files never change under their name.
bool ForItsClientOnly(const Header& request, bool targetHasUser, const Header& answer);

}  // namespace debcache
