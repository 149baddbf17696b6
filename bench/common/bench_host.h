// The host side of a benchmark that drives a plug-in as a host does: the plug-in loaded with
// dlopen and a test host (tests/host) initialized on it.
#ifndef KIVBENCH_BENCH_HOST_H
#define KIVBENCH_BENCH_HOST_H

#include <stdio.h>

#include <memory>
#include <string>

#include "test_host.h"

namespace kivbench {

struct BenchHost {
    explicit BenchHost(const std::string& path) : plugin(path) {}
    kivtest::Plugin plugin;
    std::unique_ptr<kivtest::Host> host;  // destroyed (finalized) before the plug-in is unloaded
};

// Loads the plug-in at PATH and initializes a host on it. waitForList: one enumerate(playback)
// after initialize, which the PulseAudio backend answers once its connection is up. Returns null
// when either fails, after saying why on stderr.
inline std::unique_ptr<BenchHost> startHost(const std::string& path, bool waitForList = true)
{
    std::unique_ptr<BenchHost> bench(new BenchHost(path));
    if (!bench->plugin.error().empty()) {
        fprintf(stderr, "%s\n", bench->plugin.error().c_str());
        return nullptr;
    }
    bench->host.reset(new kivtest::Host(bench->plugin));
    if (bench->host->initialize() != 0) {
        fprintf(stderr, "initialize of %s failed\n", path.c_str());
        return nullptr;
    }
    if (waitForList)
        bench->host->enumerate(1);
    return bench;
}

}  // namespace kivbench

#endif
