// Life of the ALSA backend object as the host sees it.
#include <gtest/gtest.h>

#include <thread>

#include "test_host.h"

extern "C" void kivshim_fail_pthread_create(int count);

using namespace kivtest;

namespace {

class AlsaLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(plugin.error(), "");
        // One backend object first: runtimes such as a sanitizer's start a helper thread at the
        // first thread creation, which must not count as the plug-in's.
        Host warmUp(plugin);
        ASSERT_EQ(warmUp.initialize(), 0);
    }
    Plugin plugin{KIV_ALSA_BACKEND};
};

TEST_F(AlsaLifecycle, FinalizeRightAfterInitializeEndsTheWatcher)
{
    const int threadsBefore = countThreads();
    const int fdsBefore = countOpenFds();
    for (int round = 0; round < 20; ++round) {
        Host host(plugin);
        ASSERT_EQ(host.initialize(), 0);
        ASSERT_NE(host.handle(), nullptr);
        EXPECT_EQ(countThreads(), threadsBefore + 1) << "one watcher thread per backend object";
        EXPECT_EQ(host.finalize(), 0);
        EXPECT_TRUE(threadsReturnTo(threadsBefore));
    }
    EXPECT_EQ(countOpenFds(), fdsBefore);
}

TEST_F(AlsaLifecycle, FinalizeWhileTheWatcherWaits)
{
    const int threadsBefore = countThreads();
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    std::this_thread::sleep_for(milliseconds(2300));  // past the first refresh
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(host.finalize(), 0);
    // The watcher is woken, not waited out: far below its 2 s period even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(1500));
    EXPECT_TRUE(threadsReturnTo(threadsBefore));
}

TEST_F(AlsaLifecycle, FailingWatcherCreationGivesMinus7AndNullHandle)
{
    const int threadsBefore = countThreads();
    Host host(plugin);
    kivshim_fail_pthread_create(1);
    void* handle = reinterpret_cast<void*>(0x1);
    const int rc = plugin.initialize(&handle, &host.callbacks());
    kivshim_fail_pthread_create(0);
    EXPECT_EQ(rc, -7);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(host.hasLog("pthread_create failed"));
    const auto logs = host.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().level, LOG_ERROR);
    EXPECT_FALSE(logs.back().hasDeviceId);
    EXPECT_EQ(countThreads(), threadsBefore);
}

TEST_F(AlsaLifecycle, NoLogCallbackStillWorks)
{
    Host host(plugin, /*withLog=*/false);
    kivshim_fail_pthread_create(1);
    void* handle = nullptr;
    EXPECT_EQ(plugin.initialize(&handle, &host.callbacks()), -7);
    kivshim_fail_pthread_create(0);
    EXPECT_EQ(handle, nullptr);
    ASSERT_EQ(host.initialize(), 0);
    EXPECT_EQ(host.finalize(), 0);
}

}  // namespace
