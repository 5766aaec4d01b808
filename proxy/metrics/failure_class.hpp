#pragma once
// The class of a failed request, read off its error: the road's messages
// name the step that failed ("failed to GET", "failed to open '...'"), and
// the cause after "failed to copy" names the file when the disk failed.

#include <string_view>

#include "proxy/metrics/rule_metrics.hpp"

namespace debcache {

// clientGone: a write to the client failed during the request.
FailureCause ClassOf(std::string_view errorText, bool clientGone);

// Whether the error of a request is a failure the client saw: a body that
// reached the client whole but was not stored ("not stored: ...") is not.
bool CountsAsFailure(std::string_view errorText);

// Why a body being stored was not, from the class of what stopped it.
NotStoredReason NotStoredFor(FailureCause cause);

}  // namespace debcache
