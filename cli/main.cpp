/*
 * Passes the arguments to debcache::Main and returns its result.
 */
#include "cli/startup.hpp"

int main(int argc, char** argv) { return debcache::Main(argc, argv); }
