#pragma once
// What the kernel tells of this process: the readings behind the standard
// process_* families.

#include <cstdint>

namespace debcache {

struct ProcessStats {
    double cpuSeconds = 0;       // user and system time
    uint64_t residentBytes = 0;
    uint64_t virtualBytes = 0;
    uint64_t openFds = 0;
    uint64_t maxFds = 0;         // the soft limit
    double startTime = 0;        // seconds since the Unix epoch
};

// Read from /proc/self; a figure that cannot be read stays 0.
ProcessStats ReadProcessStats();

}  // namespace debcache
