// Device discovery and hot-plug events of the ALSA plug-in, seen by the host. The machine's
// sound cards are described to the libasound shim linked into this binary ($RIG_CARDS), and
// the test rewrites that description to plug and unplug cards while the watcher runs.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

using namespace kivtest;
using std::chrono::steady_clock;

namespace kivtest {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of Event.
// Without it a failed comparison of two event lists would not show the events in this readable
// form.
void PrintTo(const Event& e, std::ostream* os)
{
    *os << "(" << e.event << ", " << e.id << ", " << e.value << ")";
}
}  // namespace kivtest

namespace {

// One refresh happens 2 s after the previous wait began; a change shows within two of them.
constexpr milliseconds kHotPlugWait{6000};
// Long enough for the watcher to have refreshed once more.
constexpr milliseconds kOneMoreRefresh{2600};

// The shim's card description. Outside the rig the binary names a private file itself, before
// any backend thread could read the variable.
const std::string& cardsPath()
{
    // The initializer runs once per process, so the path stays the same for all tests here, and
    // setenv is reached at most once.
    static const std::string path = [] {
        const char* rig = getenv("RIG_CARDS");
        // An empty RIG_CARDS counts as unset, because it names no file that could be written.
        if (rig && *rig)
            return std::string(rig);
        // The process id keeps two runs of this binary at the same time from rewriting each
        // other's cards.
        const std::string own = "/tmp/kiv_discovery_cards." + std::to_string(getpid());
        setenv("RIG_CARDS", own.c_str(), 1);
        return own;
    }();
    return path;
}

// Replaces the description at once, as the shim expects: a new file renamed over the old one.
void describeCards(const std::string& text)
{
    // The temporary file lies in the same directory as the target, so the rename stays within one
    // file system and replaces the old text in one step. A watcher that reads meanwhile finds the
    // old description or the new one, not half of one.
    const std::string temporary = cardsPath() + ".new";
    {
        // The inner block ends the stream's life before the rename, so the text is flushed and the
        // file closed by the time it gets its final name.
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good()) << temporary;
    }
    ASSERT_EQ(rename(temporary.c_str(), cardsPath().c_str()), 0) << strerror(errno);
}

// The four helpers spell out the pair of events expected for one change in one direction, as
// {event, id, value}. Events 2 and 3 carry the direction, 1 for playback and 2 for capture. On
// arrival event 2 comes first and event 4 follows with value 1; on removal event 4 comes first
// with value 4 and event 3 closes the pair.
std::vector<Event> playbackAdded(const std::string& id) { return {{2, id, 1}, {4, id, 1}}; }
std::vector<Event> playbackRemoved(const std::string& id) { return {{4, id, 4}, {3, id, 1}}; }
std::vector<Event> captureAdded(const std::string& id) { return {{2, id, 2}, {4, id, 1}}; }
std::vector<Event> captureRemoved(const std::string& id) { return {{4, id, 4}, {3, id, 2}}; }

// Keeps the order of the parts, and the tests compare whole vectors, so an expectation built here
// checks the order of delivery as well as the content.
std::vector<Event> concat(std::initializer_list<std::vector<Event>> parts)
{
    std::vector<Event> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Keeps the order of enumeration, so comparing the result with a list also checks the sorting.
std::vector<std::string> ids(const std::vector<Device>& devices)
{
    std::vector<std::string> result;
    for (const Device& d : devices)
        result.push_back(d.id);
    return result;
}

// The records exactly as the plug-in passed them.
std::vector<kivsoundbackend_deviceIdAndName> rawRecords(Host& host, char type)
{
    std::vector<kivsoundbackend_deviceIdAndName> records;
    const int rc = host.plugin().enumDevices(
        host.handle(), type,
        [](const kivsoundbackend_deviceIdAndName* record, void* user) {
            // The record is copied during the callback. The lambda captures nothing, as it must to
            // convert to a plain function pointer, so the vector reaches it through the user
            // pointer.
            static_cast<std::vector<kivsoundbackend_deviceIdAndName>*>(user)->push_back(*record);
        },
        &records);
    EXPECT_EQ(rc, 0);
    return records;
}

class AlsaDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(plugin.error(), "");
        // Called for its side effect: RIG_CARDS must be set before a test creates a Host, whose
        // watcher thread may read the environment.
        cardsPath();
    }
    // Removes the description so that the next test does not start with this test's cards. The
    // Host objects are locals of the test bodies and are already destroyed here.
    void TearDown() override { unlink(cardsPath().c_str()); }

    // A member of the fixture, so it is built anew for each test and outlives the Host objects
    // that the test bodies create from it.
    Plugin plugin{KIV_ALSA_BACKEND};
};

// The two directions are on different devices: 1,0 only plays and 1,1 only captures. A pcm line
// gives card, device, directions (p, c or pc) and name.
const char* const kHeadset =
    "card 1 Rig USB Headset\n"
    "pcm 1 0 p USB Audio Out\n"
    "pcm 1 1 c USB Audio In\n";

TEST_F(AlsaDiscovery, NoCardGivesEmptyListsAndTheDefaultsStillAnswer)
{
    describeCards("");
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    for (char type : {DEVICE_TYPE_PLAYBACK, DEVICE_TYPE_CAPTURE}) {
        int rc = -1;
        EXPECT_TRUE(host.enumerate(type, &rc).empty());
        EXPECT_EQ(rc, 0);
    }
    struct Case {
        char type;
        const char* id;
    };
    for (const Case& c : {Case{DEVICE_TYPE_PLAYBACK, "kiv.alsa.dummy.playbackdefault"},
                          Case{DEVICE_TYPE_CAPTURE, "kiv.alsa.dummy.capturedefault"}}) {
        kivsoundbackend_deviceIdAndName record;
        // Filled with a non-zero pattern first, so the checks for the terminating NUL and the
        // zeroed reserved bytes pass only if the plug-in wrote them itself.
        memset(&record, 0xAB, sizeof record);
        ASSERT_EQ(plugin.getDefaultDevice(host.handle(), c.type, &record), 0);
        EXPECT_EQ(record.idLength, strlen(c.id));
        EXPECT_STREQ(record.id, c.id);
        EXPECT_EQ(record.nameLength, 7);
        EXPECT_STREQ(record.name, "Default");
        for (uint8_t b : record.reserved)
            EXPECT_EQ(b, 0);
    }
    EXPECT_TRUE(host.logs().empty());
}

TEST_F(AlsaDiscovery, BadDeviceTypeIsRefused)
{
    describeCards(kHeadset);
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    for (char type : {0, 3, -1}) {
        // Starts as 0, so the -5 expected below must come from the call.
        int rc = 0;
        EXPECT_TRUE(host.enumerate(type, &rc).empty());
        EXPECT_EQ(rc, -5);
        kivsoundbackend_deviceIdAndName record;
        EXPECT_EQ(plugin.getDefaultDevice(host.handle(), type, &record), -5);
    }
    EXPECT_EQ(host.enumerate(DEVICE_TYPE_PLAYBACK).size(), 1u) << "the lists are untouched";
}

TEST_F(AlsaDiscovery, EachDirectionListsOnlyTheDevicesThatHaveIt)
{
    describeCards(kHeadset);
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    const auto playback = host.enumerate(DEVICE_TYPE_PLAYBACK);
    ASSERT_EQ(playback.size(), 1u);
    EXPECT_EQ(playback[0].id, "plughw:1,0");
    // The display name is put together as card name, PCM name in parentheses, then the id in
    // brackets.
    EXPECT_EQ(playback[0].name, "Rig USB Headset(USB Audio Out) [plughw:1,0]");
    const auto capture = host.enumerate(DEVICE_TYPE_CAPTURE);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture[0].id, "plughw:1,1");
    EXPECT_EQ(capture[0].name, "Rig USB Headset(USB Audio In) [plughw:1,1]");
    EXPECT_TRUE(host.logs().empty()) << "a missing direction is skipped silently";
    EXPECT_TRUE(host.events().empty()) << "devices present at start are not events";
}

TEST_F(AlsaDiscovery, IdsSortInByteOrder)
{
    // The cards are described out of order on purpose. Ids compare as text, not as numbers: "1,10"
    // comes before "1,2" because '1' is less than '2', and "1,2" before "10,0" because a comma is
    // less than '0' in ASCII.
    describeCards(
        "card 2 Two\npcm 2 0 pc A\n"
        "card 10 Ten\npcm 10 0 pc A\n"
        "card 1 One\npcm 1 10 pc A\npcm 1 2 pc A\npcm 1 0 pc A\n");
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    const std::vector<std::string> expected = {"plughw:1,0", "plughw:1,10", "plughw:1,2", "plughw:10,0",
                                               "plughw:2,0"};
    EXPECT_EQ(ids(host.enumerate(DEVICE_TYPE_PLAYBACK)), expected);
    EXPECT_EQ(ids(host.enumerate(DEVICE_TYPE_CAPTURE)), expected);
}

TEST_F(AlsaDiscovery, LongNamesAreCutAt247Bytes)
{
    // The card name alone has 9 + 300 = 309 bytes, so the cut falls inside the run of N: 9 bytes
    // of "Card Ten " and 238 of the N remain, and neither the PCM name nor the id in brackets is
    // left in the record.
    const std::string cardName = "Card Ten " + std::string(300, 'N');
    const std::string pcmName = "Duplex PCM with a name longer than the seventy-nine bytes of the kernel field, and more";
    describeCards("card 10 " + cardName + "\npcm 10 0 pc " + pcmName + "\ncard 1 Short\npcm 1 0 p Out\n");
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    const auto records = rawRecords(host, DEVICE_TYPE_PLAYBACK);
    ASSERT_EQ(records.size(), 2u);

    const kivsoundbackend_deviceIdAndName& shortOne = records[0];
    EXPECT_STREQ(shortOne.id, "plughw:1,0");
    EXPECT_EQ(shortOne.idLength, 10);
    EXPECT_STREQ(shortOne.name, "Short(Out) [plughw:1,0]");
    EXPECT_EQ(shortOne.nameLength, strlen("Short(Out) [plughw:1,0]"));

    const kivsoundbackend_deviceIdAndName& longOne = records[1];
    EXPECT_STREQ(longOne.id, "plughw:10,0");
    EXPECT_EQ(longOne.idLength, 11);
    const std::string fullName = cardName + "(" + pcmName + ") [plughw:10,0]";
    EXPECT_EQ(longOne.nameLength, 247);
    // Building the string from the char array stops at the first NUL, so equality also proves that
    // the terminator follows byte 247 directly.
    EXPECT_EQ(std::string(longOne.name), fullName.substr(0, 247));
    for (const auto& record : records) {
        for (uint8_t b : record.reserved)
            EXPECT_EQ(b, 0);
    }
}

TEST_F(AlsaDiscovery, PartlyFailingCardsContributeWhatTheyCan)
{
    struct Log {
        int level;
        std::string message;
    };
    // One broken description with the ids that must survive in each direction and the exact log
    // lines in their order.
    struct Case {
        const char* what;
        std::string description;
        std::vector<std::string> playback;
        std::vector<std::string> capture;
        std::vector<Log> logs;
    };
    // Card 4 comes after the broken card 3, so its presence in the lists shows that the walk went
    // on past the failure.
    const std::string goodCards = "card 1 Good\npcm 1 0 pc A\ncard 4 After\npcm 4 0 pc A\n";
    const std::string card3 = "card 3 Broken\npcm 3 0 pc A\npcm 3 1 pc B\n";
    // A failure of a whole card or of the card walk is expected twice in the log, while a failure
    // of the playback stream alone is expected once and leaves 3,1 in the capture list. When
    // iteration fails after device 0, 3,0 is kept and 3,1 is lost. When the card walk itself
    // fails, the cards behind that point are missing, card 4 included, and the level is 0 instead
    // of 1. Starting from -1 means before the first card, so nothing is found.
    const std::vector<Case> cases = {
        {"control open fails", goodCards + card3 + "fail snd_ctl_open 3 -19\n",
         {"plughw:1,0", "plughw:4,0"},
         {"plughw:1,0", "plughw:4,0"},
         {{1, "snd_ctl_open failure: No such device\n"}, {1, "snd_ctl_open failure: No such device\n"}}},
        {"card info fails", goodCards + card3 + "fail snd_ctl_card_info 3 -5\n",
         {"plughw:1,0", "plughw:4,0"},
         {"plughw:1,0", "plughw:4,0"},
         {{1, "snd_ctl_card_info failure: Input/output error\n"},
          {1, "snd_ctl_card_info failure: Input/output error\n"}}},
        {"device iteration fails after device 0", goodCards + card3 + "fail snd_ctl_pcm_next_device 3 0 -5\n",
         {"plughw:1,0", "plughw:3,0", "plughw:4,0"},
         {"plughw:1,0", "plughw:3,0", "plughw:4,0"},
         {{1, "snd_ctl_pcm_next_device failure: Input/output error\n"},
          {1, "snd_ctl_pcm_next_device failure: Input/output error\n"}}},
        {"one stream of one device fails", goodCards + card3 + "fail snd_ctl_pcm_info 3 1 p -5\n",
         {"plughw:1,0", "plughw:3,0", "plughw:4,0"},
         {"plughw:1,0", "plughw:3,0", "plughw:3,1", "plughw:4,0"},
         {{1, "snd_ctl_pcm_info failure: Input/output error\n"}}},
        {"card walk fails after card 1", goodCards + card3 + "fail snd_card_next 1 -5\n",
         {"plughw:1,0"},
         {"plughw:1,0"},
         {{0, "snd_card_next failure: Input/output error\n"}, {0, "snd_card_next failure: Input/output error\n"}}},
        {"card walk fails at once", goodCards + "fail snd_card_next -1 -16\n",
         {},
         {},
         {{0, "snd_card_next failure: Device or resource busy\n"},
          {0, "snd_card_next failure: Device or resource busy\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        describeCards(c.description);
        Host host(plugin);
        // Initialization succeeds in all of these cases; a discovery failure shows only in the
        // lists and the log.
        ASSERT_EQ(host.initialize(), 0);
        EXPECT_EQ(ids(host.enumerate(DEVICE_TYPE_PLAYBACK)), c.playback);
        EXPECT_EQ(ids(host.enumerate(DEVICE_TYPE_CAPTURE)), c.capture);
        // The exact count holds only until the watcher's first refresh, about 2 s after
        // initialize, which would meet the same failure and log it again.
        const auto logs = host.logs();
        ASSERT_EQ(logs.size(), c.logs.size());
        for (size_t i = 0; i < logs.size(); ++i) {
            EXPECT_EQ(logs[i].level, c.logs[i].level);
            EXPECT_EQ(logs[i].message, c.logs[i].message);
            EXPECT_FALSE(logs[i].hasDeviceId);
        }
    }
}

// Each change is written right after the previous refresh delivered its events (or right after
// initialize), so the whole change lands in one discovery 2 s later.
TEST_F(AlsaDiscovery, PlugAndUnplugAreReportedAsEventPairsInOrder)
{
    describeCards(kHeadset);
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);

    describeCards(std::string(kHeadset) + "card 2 USB Card\npcm 2 0 pc USB Audio\n");
    // One card with one duplex device makes four events: a pair for playback and a pair for
    // capture.
    ASSERT_TRUE(host.waitForEvents(4, kHotPlugWait));
    EXPECT_EQ(host.events(), concat({playbackAdded("plughw:2,0"), captureAdded("plughw:2,0")}));
    EXPECT_EQ(ids(host.enumerate(DEVICE_TYPE_PLAYBACK)), (std::vector<std::string>{"plughw:1,0", "plughw:2,0"}));
    EXPECT_EQ(host.enumerate(DEVICE_TYPE_CAPTURE).back().name, "USB Card(USB Audio) [plughw:2,0]");

    // Unplugged: the removal pairs.
    host.clearRecords();
    describeCards(kHeadset);
    ASSERT_TRUE(host.waitForEvents(4, kHotPlugWait));
    EXPECT_EQ(host.events(), concat({playbackRemoved("plughw:2,0"), captureRemoved("plughw:2,0")}));

    // Several changes in one refresh: playback added, playback removed, capture added, capture
    // removed, each group in id order.
    host.clearRecords();
    // Ten events are due: playback gains 3,0 and 4,0 and loses 1,0, which makes six, and capture
    // gains 3,0 and 4,0, which makes four. Capture 1,1 is still described and stays silent. Card 4
    // is written before card 3 to show that the events follow the ids and not the description.
    describeCards(
        "card 4 Four\npcm 4 0 pc A\n"
        "card 3 Three\npcm 3 0 pc A\n"
        "card 1 Rig USB Headset\npcm 1 1 c USB Audio In\n");
    ASSERT_TRUE(host.waitForEvents(10, kHotPlugWait));
    EXPECT_EQ(host.events(), concat({playbackAdded("plughw:3,0"), playbackAdded("plughw:4,0"),
                                     playbackRemoved("plughw:1,0"), captureAdded("plughw:3,0"),
                                     captureAdded("plughw:4,0")}));

    // A card whose control cannot be opened any more is gone until it can be opened again.
    host.clearRecords();
    // Only the fail line is new, so cards 1 and 4 must cause no events.
    describeCards(
        "card 4 Four\npcm 4 0 pc A\n"
        "card 3 Three\npcm 3 0 pc A\nfail snd_ctl_open 3 -19\n"
        "card 1 Rig USB Headset\npcm 1 1 c USB Audio In\n");
    ASSERT_TRUE(host.waitForEvents(4, kHotPlugWait));
    EXPECT_EQ(host.events(), concat({playbackRemoved("plughw:3,0"), captureRemoved("plughw:3,0")}));
    EXPECT_TRUE(host.hasLog("snd_ctl_open failure: No such device\n"));
    host.clearRecords();
    describeCards(
        "card 4 Four\npcm 4 0 pc A\n"
        "card 3 Three\npcm 3 0 pc A\n"
        "card 1 Rig USB Headset\npcm 1 1 c USB Audio In\n");
    ASSERT_TRUE(host.waitForEvents(4, kHotPlugWait));
    EXPECT_EQ(host.events(), concat({playbackAdded("plughw:3,0"), captureAdded("plughw:3,0")}));

    // Nothing more once the lists agree with the cards again.
    std::this_thread::sleep_for(kOneMoreRefresh);
    // The four events are those of the last step; a refresh without a change adds none.
    EXPECT_EQ(host.events().size(), 4u);
    EXPECT_EQ(host.finalize(), 0);
}

TEST_F(AlsaDiscovery, FinalizeRightAfterInitializeEndsTheWatcherBeforeAnyEvent)
{
    // Counted before a Host exists, so it is the number of threads without a watcher.
    const int threadsBefore = countThreads();
    describeCards(kHeadset);
    // Even rounds start with the headset and then remove it, odd rounds start empty and then add
    // it. The text left by one round is what the next one initializes from, so each round has a
    // real difference pending.
    for (int round = 0; round < 5; ++round) {
        Host host(plugin);
        ASSERT_EQ(host.initialize(), 0);
        // A change is pending for the watcher's first refresh, which must never come.
        describeCards(round % 2 ? kHeadset : "");
        const auto begin = steady_clock::now();
        EXPECT_EQ(host.finalize(), 0);
        // The watcher is woken, not waited out: far below its 2 s period even when loaded.
        EXPECT_LT(steady_clock::now() - begin, milliseconds(1500));
        EXPECT_TRUE(threadsReturnTo(threadsBefore));
        // Only the last round waits for a refresh that would be overdue, which keeps the test
        // short while a late event would still be caught.
        if (round == 4) {
            std::this_thread::sleep_for(kOneMoreRefresh);
        }
        EXPECT_TRUE(host.events().empty());
    }
}

// The watcher finishes the refresh it is delivering, then ends; the host sees nothing after
// finalize returned, and can enumerate meanwhile because no backend lock is held.
TEST_F(AlsaDiscovery, FinalizeWhileASlowHostReceivesEvents)
{
    const int threadsBefore = countThreads();
    describeCards("");
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    constexpr milliseconds kSlowHandler{250};
    // These are atomic because the handler runs on the plug-in's thread while the test reads them.
    std::atomic<int> inHandler{0};
    std::atomic<bool> finalized{false};
    std::atomic<int> afterFinalize{0};
    host.setEventHandler([&](int, const char*, int) {
        if (finalized)
            ++afterFinalize;
        ++inHandler;
        std::this_thread::sleep_for(kSlowHandler);
        --inHandler;
    });
    // Two duplex devices appear at once: 2 devices, 2 directions and 2 events each make 8 events,
    // or about 2 s of delivery at 250 ms per call.
    describeCards("card 1 One\npcm 1 0 pc A\npcm 1 1 pc B\n");
    ASSERT_TRUE(host.waitForEvents(1, kHotPlugWait));

    // Timed while the delivery is under way. A lock held across the callbacks would make this call
    // wait for the handlers; the limit is the length of a single one. The lists already hold the
    // new devices although most of their events are still to come.
    const auto enumBegin = steady_clock::now();
    const auto playback = host.enumerate(DEVICE_TYPE_PLAYBACK);
    EXPECT_LT(steady_clock::now() - enumBegin, kSlowHandler) << "enumeration waited for the delivery";
    EXPECT_EQ(ids(playback), (std::vector<std::string>{"plughw:1,0", "plughw:1,1"}));

    const auto begin = steady_clock::now();
    EXPECT_EQ(host.finalize(), 0);
    // Set only after finalize has returned, so a handler call that begins later is counted in
    // afterFinalize.
    finalized = true;
    const auto took = steady_clock::now() - begin;
    // Bounded by the rest of the delivery (7 slow calls), not by the watcher's period.
    EXPECT_LT(took, milliseconds(6000));
    EXPECT_EQ(inHandler.load(), 0);
    EXPECT_EQ(host.events().size(), 8u) << "a refresh that began delivering finishes";
    EXPECT_TRUE(threadsReturnTo(threadsBefore));
    std::this_thread::sleep_for(kOneMoreRefresh);
    EXPECT_EQ(host.events().size(), 8u);
    EXPECT_EQ(afterFinalize.load(), 0);
}

// Discovery reports failures with the list mutex held, so a slow log callback keeps the watcher
// inside its discovery; the stop waits for it, and the refresh still delivers its events.
TEST_F(AlsaDiscovery, FinalizeWhileTheWatcherDiscovers)
{
    const int threadsBefore = countThreads();
    describeCards("card 1 One\npcm 1 0 pc A\n");
    Host host(plugin);
    ASSERT_EQ(host.initialize(), 0);
    // Installed after initialize, so only the watcher's discovery is slowed. One refresh logs the
    // failing card twice, which holds it in discovery for about 800 ms.
    host.setLogHandler([](int, const char*) { std::this_thread::sleep_for(milliseconds(400)); });
    describeCards(
        "card 1 One\npcm 1 0 pc A\n"
        "card 2 Two\npcm 2 0 pc A\n"
        "card 3 Three\npcm 3 0 pc A\nfail snd_ctl_open 3 -19\n");
    ASSERT_TRUE(host.waitForLog("snd_ctl_open failure", kHotPlugWait));
    EXPECT_TRUE(host.events().empty()) << "still discovering";

    const auto begin = steady_clock::now();
    EXPECT_EQ(host.finalize(), 0);
    EXPECT_LT(steady_clock::now() - begin, milliseconds(6000));
    // Card 3 cannot be opened and so never enters the lists; only card 2 is reported.
    EXPECT_EQ(host.events(), concat({playbackAdded("plughw:2,0"), captureAdded("plughw:2,0")}));
    EXPECT_EQ(host.logs().size(), 2u);
    EXPECT_TRUE(threadsReturnTo(threadsBefore));
    std::this_thread::sleep_for(kOneMoreRefresh);
    EXPECT_EQ(host.events().size(), 4u);
    // Card 3 still fails, so another discovery would have added log lines even without any change
    // to report.
    EXPECT_EQ(host.logs().size(), 2u);
}

}  // namespace
