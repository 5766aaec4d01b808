#pragma once
// Start-up of the program: reads the rules from the command line, starts one
// proxy per rule and then leaves the work to the proxies' event loops.

namespace debcache {

// Returns only in name: the process ends by _exit on a fault, and otherwise
// sleeps while the proxies serve.
int Main(int argc, char** argv);

}  // namespace debcache
