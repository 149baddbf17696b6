// Device ids: PCM name, surround layout and the trace line; and the channel reorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "echo_device_test.h"
#include "surround_layout.h"

namespace {

// The layout numbers follow the row order of the LayoutTable test below: 0 is surround40, 4 is
// surround71. A 5 is expected for ids that select none of them.
struct IdCase {
    const char* id;
    const char* pcmName;
    int layout;
};

TEST(DeviceId, ParsesPcmNameAndLayoutAndTracesThem)
{
    // A closed {layout} suffix picks the layout and is cut from the PCM name, so
    // hw:1,0{surround51} gives hw:1,0 and 3. Braces at the front or left open stay part of the
    // name and select nothing. Without a suffix, the layout comes from a surround name inside the
    // id.
    const IdCase cases[] = {
        {"plughw:1,3", "plughw:1,3", 5},
        {"surround40", "surround40", 0},
        {"surround41", "surround41", 1},
        {"surround50:CARD=x", "surround50:CARD=x", 2},
        {"plug:surround51", "plug:surround51", 3},
        {"plughw:surround71:0", "plughw:surround71:0", 4},
        {"hw:1,0{surround51}", "hw:1,0", 3},
        {"plughw:1,3{surround71}", "plughw:1,3", 4},
        {"hw:2,0{surround40}", "hw:2,0", 0},
        {"{surround51}hw", "{surround51}hw", 5},
        {"plug:", "plug:", 5},
        {"plughw:", "plughw:", 5},
        {"plug:hw:0{surround41}", "plug:hw:0", 1},
        {"hw:0{surround51", "hw:0{surround51", 5},
        {"kiv.alsa.dummy.playbackdefault", "kiv.alsa.dummy.playbackdefault", 5},
    };
    for (const IdCase& c : cases) {
        // Capture must begin before the constructor runs, because the trace is printed during
        // construction.
        testing::internal::CaptureStdout();
        EchoDeviceTest device(c.id, 1, nullptr);
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(device.m_DeviceId, c.id);
        EXPECT_EQ(device.m_PcmName, c.pcmName) << c.id;
        EXPECT_EQ(device.m_Layout, c.layout) << c.id;
        // The whole captured text is compared, so extra output fails as well: hw:1,0{surround51}
        // must print exactly "AA hw:1,0 3" and a newline.
        EXPECT_EQ(trace, std::string("AA ") + c.pcmName + " " + std::to_string(c.layout) + "\n");
    }
}

struct ReorderCase {
    const char* name;
    ReorderFunction reorder;
    int channels;
    std::vector<int16_t> in;
    std::vector<int16_t> out;
};

TEST(SurroundReorder, TurnsHostOrderIntoAlsaOrderFrameByFrame)
{
    // With five channels the third sample moves to the end of its frame; with six, samples 2,3
    // trade places with 4,5; with eight, the same swap leaves 6,7 alone.
    const ReorderCase cases[] = {
        // Two frames each, so that the stride shows.
        {"41", &reorderSurround41, 5, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}, {0, 1, 3, 4, 2, 10, 11, 13, 14, 12}},
        {"51", &reorderSurround51, 6, {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}, {0, 1, 4, 5, 2, 3, 10, 11, 14, 15, 12, 13}},
        {"71", &reorderSurround71, 8, {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17},
         {0, 1, 4, 5, 2, 3, 6, 7, 10, 11, 14, 15, 12, 13, 16, 17}},
    };
    for (const ReorderCase& c : cases) {
        std::vector<int16_t> samples = c.in;
        samples.push_back(-1);  // past the frames given: must stay
        // The count passed is in frames, not samples: 10 samples over 5 channels make 2.
        c.reorder(samples.data(), static_cast<unsigned>(c.in.size() / c.channels));
        std::vector<int16_t> expected = c.out;
        expected.push_back(-1);
        EXPECT_EQ(samples, expected) << c.name;
    }
}

TEST(SurroundReorder, LayoutTable)
{
    struct Row {
        const char* name;
        unsigned channels;
        uint32_t mask;
        ReorderFunction reorder;
    };
    // Each mask has as many bits set as the row has channels: 0x63f has eight. Rows stand in
    // layout index order, and the loop below needs one for each index under kSurroundLayoutCount.
    const Row rows[] = {
        {"surround40", 4, 0x33, nullptr},
        {"surround41", 5, 0x3b, &reorderSurround41},
        {"surround50", 5, 0x37, &reorderSurround41},
        {"surround51", 6, 0x3f, &reorderSurround51},
        {"surround71", 8, 0x63f, &reorderSurround71},
    };
    for (int i = 0; i < kSurroundLayoutCount; ++i) {
        EXPECT_STREQ(surroundLayout(i).name, rows[i].name);
        EXPECT_EQ(surroundLayout(i).channels, rows[i].channels);
        EXPECT_EQ(requestedChannels(i), rows[i].channels);
        EXPECT_EQ(surroundLayout(i).channelMask, rows[i].mask);
        EXPECT_EQ(surroundLayout(i).reorder, rows[i].reorder);
    }
    // Without a surround layout the device asks for plain stereo.
    EXPECT_EQ(requestedChannels(kNoSurroundLayout), 2u);
}

}  // namespace
