// The enumeration record for ids and names of every length. Discovery builds ids of at most
// 30 bytes, so the id cut is reached only by filling the backend's lists directly.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "alsa_impl.h"
#include "lock.h"

namespace {

struct Callbacks {
    std::atomic<int> events{0};
    kivsoundbackend_globalCallbacks record()
    {
        kivsoundbackend_globalCallbacks cb = {};
        cb.userContext = this;
        cb.deviceEventCallback = [](void* self, int32_t, const char*, int32_t) {
            ++static_cast<Callbacks*>(self)->events;
        };
        cb.playbackCallback = [](void*, const char*, kivsoundbackend_playbackParams*) -> int32_t { return 0; };
        cb.captureCallback = [](void*, const char*, const kivsoundbackend_captureParams*,
                                const kivsoundbackend_captureParams*) {};
        return cb;
    }
};

struct Case {
    char fill;
    size_t idLength;
    size_t nameLength;
};

// Each case's id is made of its own letter, so byte order is case order.
const Case kCases[] = {
    {'a', 1, 0}, {'b', 246, 1}, {'c', 247, 246}, {'d', 248, 247}, {'e', 300, 248}, {'f', 10, 1000},
};

std::vector<kivsoundbackend_deviceIdAndName> enumerate(ALSA& alsa, char type)
{
    std::vector<kivsoundbackend_deviceIdAndName> records;
    EXPECT_EQ(alsa.enumDevices(
                  type,
                  [](const kivsoundbackend_deviceIdAndName* r, void* user) {
                      static_cast<std::vector<kivsoundbackend_deviceIdAndName>*>(user)->push_back(*r);
                  },
                  &records),
              0);
    return records;
}

TEST(AlsaDeviceRecord, IdsAndNamesAreCutAt247BytesWithTheirNul)
{
    // The watcher's first refresh, 2 s after construction, would replace the lists filled here;
    // a round in which it came (it reports the entries removed) is repeated.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Callbacks callbacks;
        const kivsoundbackend_globalCallbacks cb = callbacks.record();
        ALSA alsa(&cb);
        ASSERT_TRUE(alsa.m_Initialized);
        {
            Lock guard(&alsa.m_DeviceListMutex);
            for (DeviceList& list : alsa.m_DeviceLists)
                list.clear();
            for (const Case& c : kCases)
                alsa.m_DeviceLists[1][std::string(c.idLength, c.fill)] = std::string(c.nameLength, c.fill);
        }
        const auto records = enumerate(alsa, DEVICE_TYPE_CAPTURE);
        const bool playbackEmpty = enumerate(alsa, DEVICE_TYPE_PLAYBACK).empty();
        if (callbacks.events != 0)
            continue;
        EXPECT_TRUE(playbackEmpty);
        ASSERT_EQ(records.size(), std::size(kCases));
        for (size_t i = 0; i < records.size(); ++i) {
            const Case& c = kCases[i];
            const kivsoundbackend_deviceIdAndName& r = records[i];
            SCOPED_TRACE(testing::Message() << "id " << c.idLength << " bytes, name " << c.nameLength << " bytes");
            const size_t idCut = std::min<size_t>(c.idLength, 247);
            const size_t nameCut = std::min<size_t>(c.nameLength, 247);
            EXPECT_EQ(r.idLength, idCut);
            EXPECT_EQ(std::string(r.id), std::string(idCut, c.fill)) << "text and NUL";
            EXPECT_EQ(r.nameLength, nameCut);
            EXPECT_EQ(std::string(r.name), std::string(nameCut, c.fill));
            for (uint8_t b : r.reserved)
                EXPECT_EQ(b, 0);
        }
        return;
    }
    FAIL() << "the watcher refreshed during every attempt";
}

}  // namespace
