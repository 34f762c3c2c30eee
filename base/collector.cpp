/*
 * Points the collector's three seams at its own real platform, clock and client calls, which tests
 * can replace.
 */
#include "base/collector.h"

Collector::Collector() : platform(&real_platform_), clock(&real_clock_), client(&rpc_client) {}
