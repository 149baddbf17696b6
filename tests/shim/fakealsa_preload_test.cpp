// The preloaded form of the libasound shim reaches a plug-in dlopen'ed RTLD_LOCAL, which keeps
// libasound out of the global scope. This binary does not link the shim; CTest preloads it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "test_host.h"

using namespace kivtest;

TEST(FakeAlsaPreloaded, ThePluginSeesTheDescribedCards)
{
    const char* cards = getenv("RIG_CARDS");
    ASSERT_TRUE(cards && *cards) << "run inside the rig (with-rig.sh)";
    ASSERT_NE(getenv("LD_PRELOAD"), nullptr);
    {
        std::ofstream out(cards, std::ios::trunc);
        out << "card 7 Preloaded Card\npcm 7 0 pc Both\npcm 7 3 c In\n";
    }
    Plugin plugin(KIV_ALSA_BACKEND);
    ASSERT_EQ(plugin.error(), "");
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    const auto capture = host.enumerate(DEVICE_TYPE_CAPTURE);
    ASSERT_EQ(capture.size(), 2u);
    EXPECT_EQ(capture[0].name, "Preloaded Card(Both) [plughw:7,0]");
    EXPECT_EQ(capture[1].id, "plughw:7,3");
    EXPECT_EQ(host.enumerate(DEVICE_TYPE_PLAYBACK).size(), 1u);
    EXPECT_EQ(host.finalize(), 0);
    remove(cards);
}
