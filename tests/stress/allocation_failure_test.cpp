// An allocation failure inside an export: the export returns a code and logs, no exception
// reaches the host, and the object stays usable. The failure is injected in this process: the
// global operator new below (which the dlopened plug-ins bind to, the binary exporting its
// symbols) throws std::bad_alloc on the Nth allocation of the arming thread, and each export
// is swept over N until it runs through without meeting the failure.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include "test_host.h"

namespace {

// Allocations left on this thread before one fails; negative: none fails.
thread_local long t_AllocationsBeforeFailure = -1;

void* allocate(size_t size)
{
    if (t_AllocationsBeforeFailure == 0) {
        t_AllocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (t_AllocationsBeforeFailure > 0)
        --t_AllocationsBeforeFailure;
    void* p = malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace kivtest {
namespace {

struct Target {
    const char* name;
    const char* path;
    const char* playback;
    int initFailure;
};

const Target kTargets[] = {
    {"alsa", KIV_ALSA_BACKEND, "plughw:1,0", KIVSB_INIT_ALSA_IMPL},
    {"pulse", KIV_PULSE_BACKEND, "rig_loop", KIVSB_INIT_PA_IMPL},
};

// Runs call with the Nth allocation of this thread failing; true when the failure was met.
template <typename Call>
bool withFailure(long n, Call call)
{
    t_AllocationsBeforeFailure = n;
    call();
    const bool met = t_AllocationsBeforeFailure == -1;
    t_AllocationsBeforeFailure = -1;
    return met;
}

const long kSweepLimit = 400;

class AllocationFailure : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override { ASSERT_EQ(plugin.error(), ""); }

    void connect(Host& host)
    {
        int rc = KIVSB_NOT_CONNECTED;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (rc == KIVSB_NOT_CONNECTED && std::chrono::steady_clock::now() < deadline)
            host.enumerate(DEVICE_TYPE_PLAYBACK, &rc);
        ASSERT_EQ(rc, 0);
    }

    Plugin plugin{GetParam().path};
};

TEST_P(AllocationFailure, InitializeFailsWithItsCodeOrSucceeds)
{
    int failures = 0;
    long n = 0;
    for (; n < kSweepLimit; ++n) {
        Host host(plugin);
        int rc = 1;
        const bool met = withFailure(n, [&] { rc = host.initialize(); });
        if (met && rc != 0) {
            ++failures;
            EXPECT_EQ(rc, GetParam().initFailure) << "allocation " << n;
            EXPECT_EQ(host.handle(), nullptr);
        } else {
            EXPECT_EQ(rc, 0) << "allocation " << n;
        }
        EXPECT_EQ(host.finalize(), 0);
        if (!met)
            break;
    }
    printf("%s: %d of %ld allocations in initialize failed it\n", GetParam().name, failures, n);
    EXPECT_LT(n, kSweepLimit) << "initialize never ran through";
    EXPECT_GT(failures, 0);
}

TEST_P(AllocationFailure, DeviceOperationsAndEnumerationReturnACodeAndLog)
{
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    connect(host);
    const char* id = GetParam().playback;
    int failures = 0;
    long n = 0;
    for (; n < kSweepLimit; ++n) {
        host.clearRecords();
        int32_t channels, bits, rate;
        uint32_t mask;
        int open = 1, start = 1, stop = 1, close = 1, enumerate = 1;
        host.lockDSP();
        const bool met = withFailure(n, [&] {
            open = plugin.openDevice(host.handle(), DEVICE_TYPE_PLAYBACK, id, 3, &channels, &bits, &rate, &mask);
            if (open == 0)
                start = plugin.startDevice(host.handle(), DEVICE_TYPE_PLAYBACK, id, 3);
            if (start == 0)
                stop = plugin.stopDevice(host.handle(), DEVICE_TYPE_PLAYBACK, id, 3);
            if (open == 0)
                close = plugin.closeDevice(host.handle(), DEVICE_TYPE_PLAYBACK, id, 3);
        });
        host.unlockDSP();
        const bool metInEnumeration = withFailure(0, [&] {
            enumerate = plugin.enumDevices(host.handle(), DEVICE_TYPE_PLAYBACK,
                                           [](const kivsoundbackend_deviceIdAndName*, void*) {}, nullptr);
        });
        for (int rc : {open, start, stop, close, enumerate})
            EXPECT_TRUE(rc == 0 || rc == 1 || rc == KIVSB_OS_ERROR) << "allocation " << n << ": " << rc;
        if (metInEnumeration) {
            EXPECT_TRUE(enumerate == 0 || enumerate == KIVSB_OS_ERROR);
        }
        if (open == KIVSB_OS_ERROR || start == KIVSB_OS_ERROR || stop == KIVSB_OS_ERROR || close == KIVSB_OS_ERROR) {
            ++failures;
            EXPECT_TRUE(host.hasLog("failed: out of memory")) << "allocation " << n;
        }
        // Whatever the failure left open is closed now, so the next round can open again.
        if (open == 0 && close != 0)
            host.close(DEVICE_TYPE_PLAYBACK, id, 3);
        if (!met)
            break;
    }
    printf("%s: %d of %ld allocations in open/start/stop/close failed the call\n", GetParam().name, failures, n);
    EXPECT_LT(n, kSweepLimit) << "the device operations never ran through";
    EXPECT_GT(failures, 0);
    // Still usable.
    Format f;
    ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, id, 4, &f), 0);
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        std::fill(p->samples, p->samples + p->sampleCount * f.channels, 0);
        return p->sampleCount;
    });
    ASSERT_EQ(host.start(DEVICE_TYPE_PLAYBACK, id, 4), 0);
    EXPECT_TRUE(host.waitForPlaybacks(3));
    EXPECT_EQ(host.stop(DEVICE_TYPE_PLAYBACK, id, 4), 0);
    EXPECT_EQ(host.close(DEVICE_TYPE_PLAYBACK, id, 4), 0);
    EXPECT_EQ(host.finalize(), 0);
}

// A host's callback that throws: the exception stops at the backend's edge (it would otherwise
// unwind through a library's C frames on the backend's own thread), is logged, and streaming
// goes on.
TEST_P(AllocationFailure, AHostCallbackThatThrowsIsContained)
{
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    connect(host);
    const char* id = GetParam().playback;
    Format f;
    ASSERT_EQ(host.open(DEVICE_TYPE_PLAYBACK, id, 4, &f), 0);
    std::atomic<int> throwsLeft{3};
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) -> int32_t {
        std::fill(p->samples, p->samples + p->sampleCount * f.channels, 0);
        if (throwsLeft.fetch_sub(1) > 0)
            throw std::bad_alloc();
        return p->sampleCount;
    });
    // The log callback throws too, on every line: nothing of it may come back either.
    host.setLogHandler([](int, const char*) { throw std::runtime_error("host log failed"); });
    ASSERT_EQ(host.start(DEVICE_TYPE_PLAYBACK, id, 4), 0);
    EXPECT_TRUE(host.waitForPlaybacks(10));
    EXPECT_TRUE(host.hasLog("the host's playback callback threw an exception"));
    EXPECT_EQ(host.stop(DEVICE_TYPE_PLAYBACK, id, 4), 0);
    EXPECT_EQ(host.close(DEVICE_TYPE_PLAYBACK, id, 4), 0);
    EXPECT_NE(host.open(DEVICE_TYPE_PLAYBACK, "no_such_device", 5), 0);  // logs, and the log throws
    EXPECT_EQ(host.finalize(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothPlugins, AllocationFailure, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivtest
