// The DSP lock's wake-up protocol between the host and device threads, with real threads and
// real pipes on the backend object itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alsa_impl.h"
#include "device_context.h"
#include "lock.h"

namespace {

using std::chrono::milliseconds;

// A device whose thread does nothing but take the DSP lock.
class LockOnlyDevice : public DeviceContext {
public:
    LockOnlyDevice(const std::string& id, ALSA* alsa) : DeviceContext(id, 1, alsa) {}
    void processLoop() override {}
    int startStream() override { return 0; }
    bool afterRecovery(int) override { return true; }
    int initialize(int*, int*, int*, unsigned*) override { return 0; }

    void requestStop()
    {
        const char byte = 0;
        ASSERT_EQ(write(m_StopPipe[1], &byte, 1), 1);
    }
    bool unlockPipeHasData() const { return readable(m_UnlockPipe[0]); }
    static bool readable(int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

void noEvent(void*, int32_t, const char*, int32_t) {}
int32_t noPlayback(void*, const char*, kivsoundbackend_playbackParams*) { return 0; }
void noCapture(void*, const char*, const kivsoundbackend_captureParams*, const kivsoundbackend_captureParams*) {}

struct Logs {
    std::mutex mutex;
    std::vector<std::string> lines;
};
void recordLog(void* ctx, const char*, const char* message, int32_t)
{
    Logs* logs = static_cast<Logs*>(ctx);
    std::lock_guard<std::mutex> guard(logs->mutex);
    logs->lines.push_back(message);
}

class DspLock : public ::testing::Test {
protected:
    DspLock()
    {
        const kivsoundbackend_globalCallbacks callbacks = {&logs, noEvent, noPlayback, noCapture, recordLog};
        alsa.reset(new ALSA(&callbacks));
    }
    size_t registered()
    {
        Lock guard(&alsa->m_UnlockSignalMutex);
        return alsa->m_UnlockSignals.size();
    }
    bool registeredFront(int fd)
    {
        Lock guard(&alsa->m_UnlockSignalMutex);
        return !alsa->m_UnlockSignals.empty() && alsa->m_UnlockSignals.front() == fd;
    }
    // Waits (bounded) until the list holds count descriptors.
    bool waitRegistered(size_t count)
    {
        for (int i = 0; i < 500; ++i) {
            if (registered() == count)
                return true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    }

    Logs logs;
    std::unique_ptr<ALSA> alsa;
};

TEST_F(DspLock, UnlockWakesTheNewestWaiterFirst)
{
    ASSERT_TRUE(alsa->m_Initialized);
    LockOnlyDevice first("first", alsa.get()), second("second", alsa.get());
    std::mutex orderMutex;
    std::vector<std::string> order;
    auto worker = [&](LockOnlyDevice* device) {
        ASSERT_TRUE(device->getGlobalLock());
        {
            std::lock_guard<std::mutex> guard(orderMutex);
            order.push_back(device->m_DeviceId);
        }
        std::this_thread::sleep_for(milliseconds(20));
        alsa->unlock();
    };

    alsa->lock();
    std::thread a(worker, &first);
    ASSERT_TRUE(waitRegistered(1));
    std::thread b(worker, &second);
    ASSERT_TRUE(waitRegistered(2));
    EXPECT_TRUE(registeredFront(second.m_UnlockPipe[1]));
    alsa->unlock();
    a.join();
    b.join();
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(registered(), 0u);
    // Every wake-up byte was consumed: nothing left to wake a thread for nothing later.
    EXPECT_FALSE(first.unlockPipeHasData());
    EXPECT_FALSE(second.unlockPipeHasData());
}

TEST_F(DspLock, StopWhileWaitingReturnsFalseAndDeregisters)
{
    LockOnlyDevice device("dev", alsa.get());
    std::atomic<int> result{-1};
    alsa->lock();
    std::thread t([&] { result = device.getGlobalLock() ? 1 : 0; });
    ASSERT_TRUE(waitRegistered(1));
    device.requestStop();
    t.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(registered(), 0u);
    alsa->unlock();
    EXPECT_FALSE(device.unlockPipeHasData()) << "the host's unlock must not write to a thread that left";
    // The stop stays visible for the streaming loop.
    EXPECT_TRUE(LockOnlyDevice::readable(device.m_StopPipe[0]));
    EXPECT_TRUE(alsa->tryLock()) << "a false result leaves the lock free";
    alsa->unlock();
}

TEST_F(DspLock, ExtraWakeUpBytesAreDrainedBeforeTheLockIsReported)
{
    LockOnlyDevice device("dev", alsa.get());
    std::atomic<bool> got{false};
    std::atomic<bool> release{false};
    alsa->lock();
    std::thread t([&] {
        got = device.getGlobalLock();
        // Looked at while the lock is still held by this thread.
        EXPECT_FALSE(device.unlockPipeHasData());
        while (!release)
            std::this_thread::sleep_for(milliseconds(1));
        alsa->unlock();
    });
    ASSERT_TRUE(waitRegistered(1));
    // Bytes of earlier unlocks that the waiter has not read yet.
    const char byte = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(write(device.m_UnlockPipe[1], &byte, 1), 1);
    alsa->unlock();
    for (int i = 0; i < 500 && !got; ++i)
        std::this_thread::sleep_for(milliseconds(2));
    EXPECT_TRUE(got);
    release = true;
    t.join();
    EXPECT_EQ(registered(), 0u);
}

TEST_F(DspLock, StopRacingTheUnlockNeverLeavesTheLockHeld)
{
    // Whatever the interleaving of a stop and an unlock, getGlobalLock either hands over the
    // lock or leaves it free, and never leaves a registration behind.
    for (int round = 0; round < 200; ++round) {
        LockOnlyDevice device("dev", alsa.get());
        std::atomic<int> result{-1};
        alsa->lock();
        std::thread t([&] {
            const bool held = device.getGlobalLock();
            result = held ? 1 : 0;
            if (held)
                alsa->unlock();
        });
        ASSERT_TRUE(waitRegistered(1));
        if (round % 2)
            device.requestStop();
        alsa->unlock();
        if (round % 2 == 0)
            device.requestStop();
        t.join();
        ASSERT_NE(result, -1);
        ASSERT_EQ(registered(), 0u);
        ASSERT_TRUE(alsa->tryLock()) << "round " << round;
        alsa->unlock();
    }
}

TEST_F(DspLock, FreeLockIsTakenWithoutWaiting)
{
    LockOnlyDevice device("dev", alsa.get());
    ASSERT_TRUE(device.getGlobalLock());
    EXPECT_EQ(registered(), 0u);
    EXPECT_FALSE(alsa->tryLock());
    alsa->unlock();
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(DspLock, HangUpOnTheUnlockPipeEndsTheWait)
{
    LockOnlyDevice device("dev", alsa.get());
    std::atomic<int> result{-1};
    alsa->lock();
    std::thread t([&] { result = device.getGlobalLock() ? 1 : 0; });
    ASSERT_TRUE(waitRegistered(1));
    // Closing the write end makes the read end report POLLHUP: a broken wait, not a wake-up.
    close(device.m_UnlockPipe[1]);
    t.join();
    device.m_UnlockPipe[1] = -1;
    alsa->unlock();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(registered(), 0u);
    std::lock_guard<std::mutex> guard(logs.mutex);
    ASSERT_FALSE(logs.lines.empty());
    EXPECT_EQ(logs.lines.back(), "poll on fd 1 received invalid event");
}

}  // namespace
