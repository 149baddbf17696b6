// PA_DeviceList on the rig's private server: what enumeration lists, channel maps, and the
// device events that loading and unloading modules produce.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "device_list_rig.h"

using namespace devlist;

namespace {

// Keeps a whole raw record rather than a Device, so that idLength, nameLength and the reserved
// bytes can still be checked after the enumeration has returned.
struct Record {
    kivsoundbackend_deviceIdAndName raw;
};

// Enumeration callback. userData must point to a std::vector<Record>, as the cast cannot check it.
// The record is copied by value, so nothing here depends on how long the caller's pointer stays
// valid.
void collectRecords(const kivsoundbackend_deviceIdAndName* record, void* userData)
{
    static_cast<std::vector<Record>*>(userData)->push_back({*record});
}

std::vector<std::string> ids(const std::vector<Device>& devices)
{
    std::vector<std::string> result;
    for (const Device& device : devices)
        result.push_back(device.id);
    return result;
}

// The size test has to come first: without it, a text shorter than the tail would make the
// unsigned subtraction wrap round. For "rig_stereo.monitor" (18 characters) and ".monitor" (8) the
// comparison starts at position 10.
bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives the server's index of a device, or -1 when the name is not listed, so callers assert >= 0
// before using it. The listing is fetched anew on each call.
int indexOf(const std::string& what, const std::string& name)
{
    for (const auto& entry : shortList(what))
        if (entry.second == name)
            return entry.first;
    return -1;
}

class DeviceListTest : public ::testing::Test {
protected:
    // Both directions are waited for, because a test may look at either table at once. A fatal
    // failure here makes gtest skip the test body.
    void SetUp() override
    {
        ASSERT_EQ(m_Rig.connectResult(), 0);
        ASSERT_TRUE(m_Rig.waitConnected());
        ASSERT_TRUE(m_Rig.waitListed(DEVICE_TYPE_PLAYBACK, "rig_stereo"));
        ASSERT_TRUE(m_Rig.waitListed(DEVICE_TYPE_CAPTURE, "rig_mic"));
    }

    // Loads a marker sink and waits for its pair: every event caused before it has arrived.
    // Its description is given, since a server's default one for a null sink is its own choice.
    static constexpr const char* kMarkerDescription = "Marker_Sink";
    // The marker's own pair stays in m_Recorder, so a test that compares all events must expect it
    // at the end. An ASSERT in here leaves only this function: the calling test is marked failed
    // but runs on.
    void settle(Modules& modules, const std::string& marker)
    {
        ASSERT_GE(modules.add(loadNullSink(marker, std::string("sink_properties=device.description=") +
                                                       kMarkerDescription)), 0);
        ASSERT_TRUE(m_Recorder.waitForEvent(DEVICE_EVENT_STATE, marker));
    }

    // Must stay declared before m_Rig, which is constructed from it: members are destroyed in
    // reverse order, so the recorder is still there while the rig is torn down.
    Recorder m_Recorder;
    ListRig m_Rig{m_Recorder};
};

// ---- enumeration ----

TEST_F(DeviceListTest, EnumeratesByServerIndexWithoutMonitorsBothAfterRefreshAndHotPlug)
{
    Modules modules;
    // Names in the opposite order of their indexes, so that an order by name would show.
    ASSERT_GE(modules.add(loadNullSink("zz_early")), 0);
    ASSERT_GE(modules.add(loadNullSink("aa_late")), 0);
    ASSERT_GE(modules.add(loadPlainSource("zz_src_early")), 0);
    ASSERT_GE(modules.add(loadPlainSource("aa_src_late")), 0);

    // The expected order is read from the server instead of written out, so the rig's own devices
    // are included whatever their number. Monitor sources are filtered out here because the list
    // under test must not show them.
    std::vector<std::string> sinks, sources;
    for (const auto& entry : shortList("sinks"))
        sinks.push_back(entry.second);
    for (const auto& entry : shortList("sources"))
        if (!endsWith(entry.second, ".monitor"))
            sources.push_back(entry.second);
    // Checks the premise of the test: the device loaded last stands last in the server's listing
    // although its name sorts first. If this failed, the comparisons below would no longer tell
    // index order from name order.
    ASSERT_EQ(sinks.back(), "aa_late");
    ASSERT_EQ(sources.back(), "aa_src_late");

    // The fixture's list learnt the four devices by events, a new list by its refresh.
    ASSERT_TRUE(m_Recorder.waitForEvent(DEVICE_EVENT_STATE, "aa_src_late"));
    Recorder freshRecorder;
    ListRig fresh(freshRecorder);
    ASSERT_TRUE(fresh.waitListed(DEVICE_TYPE_CAPTURE, "aa_src_late"));
    for (ListRig* rig : {&m_Rig, &fresh}) {
        EXPECT_EQ(ids(rig->enumerate(DEVICE_TYPE_PLAYBACK)), sinks);
        EXPECT_EQ(ids(rig->enumerate(DEVICE_TYPE_CAPTURE)), sources);
    }
    EXPECT_TRUE(freshRecorder.events().empty()) << "a refresh reports nothing";
}

TEST_F(DeviceListTest, DisplayNameIsTheDescriptionOrTheNameCutTo247Bytes)
{
    const std::string d300(300, 'D');
    struct Case {
        const char* module;
        std::string name;
        std::string arguments;
        std::string expected;
    };
    // The last column is what the list must show: the description when there is one, the device's
    // own name when the description is empty, and the first 247 of 300 bytes for dl_long.
    const Case cases[] = {
        {"module-null-sink", "dl_plain", "sink_properties=device.description=Plain_Desc", "Plain_Desc"},
        {"module-null-sink", "dl_spaces", "\"sink_properties='device.description=\\\"A B\\\"'\"", "A B"},
        {"module-null-sink", "dl_empty", "'sink_properties=device.description=\"\"'", "dl_empty"},
        {"module-null-sink", "dl_long", "sink_properties=device.description=" + d300, d300.substr(0, 247)},
        {kPlainSourceModule, "dl_src_empty", "'source_properties=device.description=\"\"'", "dl_src_empty"},
        {kPlainSourceModule, "dl_src_plain", "source_properties=device.description=Src_Desc", "Src_Desc"},
    };
    Modules modules;
    for (const Case& c : cases) {
        const bool sink = std::string(c.module) == "module-null-sink";
        std::string why;
        ASSERT_GE(modules.add(loadModule(std::string(c.module) + (sink ? " sink_name=" : " source_name=") + c.name +
                                         " " + c.arguments, &why)), 0)
            << c.name << ": " << why;
    }
    // The last source and the last sink are each waited for, since the order of loading is relied
    // on only within one direction.
    ASSERT_TRUE(m_Recorder.waitForEvent(DEVICE_EVENT_STATE, "dl_src_plain"));
    ASSERT_TRUE(m_Recorder.waitForEvent(DEVICE_EVENT_STATE, "dl_long"));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char type = std::string(c.module) == "module-null-sink" ? DEVICE_TYPE_PLAYBACK : DEVICE_TYPE_CAPTURE;
        std::vector<Record> records;
        // Enumerates through the list itself, not through the rig's helper, to get at the raw
        // fields.
        ASSERT_EQ(m_Rig.list().enumDevices(type, collectRecords, &records), 0);
        const Record* found = nullptr;
        for (const Record& r : records)
            if (c.name == r.raw.id)
                found = &r;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->raw.idLength, c.name.size());
        // The length excludes the terminator: 10 for "Plain_Desc", 247 for dl_long. The next check
        // builds a string up to the first zero byte, so together they also show that the cut name
        // is terminated right at its length.
        EXPECT_EQ(found->raw.nameLength, c.expected.size());
        EXPECT_EQ(std::string(found->raw.name), c.expected);
        for (uint8_t b : found->raw.reserved)
            EXPECT_EQ(b, 0);
    }
}

// ---- channel maps ----

TEST_F(DeviceListTest, ChannelMapOfASinkOrStereoWithAMessage)
{
    const pa_channel_position_t surround51[] = {PA_CHANNEL_POSITION_FRONT_LEFT,  PA_CHANNEL_POSITION_FRONT_RIGHT,
                                                PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE,
                                                PA_CHANNEL_POSITION_REAR_LEFT,   PA_CHANNEL_POSITION_REAR_RIGHT};
    // A position that occurs twice must come back as it is, with all three channels, and not be
    // merged or replaced by a standard map.
    const pa_channel_position_t duplicate[] = {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_LEFT,
                                               PA_CHANNEL_POSITION_FRONT_RIGHT};
    const pa_channel_position_t mono[] = {PA_CHANNEL_POSITION_MONO};
    const pa_channel_position_t stereo[] = {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT};
    struct Case {
        std::string name;
        std::vector<pa_channel_position_t> expected;
        // Whether the name is that of a sink. If not, the stereo map must come with exactly one
        // error line; if so, nothing may be logged. The map alone could not tell the two apart for
        // rig_stereo, whose real map equals the fallback.
        bool listed;
    };
    const Case cases[] = {
        {"rig_51", {surround51, surround51 + 6}, true},
        {"rig_dup", {duplicate, duplicate + 3}, true},
        {"rig_mono", {mono, mono + 1}, true},
        {"rig_stereo", {stereo, stereo + 2}, true},
        {"rig_mic", {stereo, stereo + 2}, false},  // a source, not a sink
        {"", {stereo, stereo + 2}, false},         // the default sink's name before the server info
        {"rig_stereo.monitor", {stereo, stereo + 2}, false},
        {"RIG_STEREO", {stereo, stereo + 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.name + "'");
        // Drops the log lines of the previous case, so that the count below belongs to this lookup
        // alone.
        m_Recorder.clear();
        const pa_channel_map map = m_Rig.list().getChannelMap(DEVICE_TYPE_PLAYBACK, c.name);
        // Fatal, so that positions are compared only when the channel count is right, for example
        // 1 for rig_mono and 6 for rig_51.
        ASSERT_EQ(map.channels, c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(map.map[i], c.expected[i]) << "channel " << i;
        const std::vector<LogLine> logs = m_Recorder.logs();
        if (c.listed) {
            EXPECT_TRUE(logs.empty());
        } else {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(logs[0].level, LOG_ERROR);
            EXPECT_TRUE(logs[0].hasDeviceId);
            EXPECT_EQ(logs[0].deviceId, c.name);
            EXPECT_EQ(logs[0].message, "could not find device, returning default stereo mapping");
        }
    }
    // The read lock is free again: a hot-plug batch still gets its write lock.
    Modules modules;
    // Rear channels are chosen because the fallback is front-left and front-right: with an
    // ordinary stereo sink, a failed lookup would give the same map as a successful one.
    ASSERT_GE(modules.add(loadNullSink("dl_rear", "channels=2 channel_map=rear-left,rear-right")), 0);
    ASSERT_TRUE(m_Recorder.waitForEvent(DEVICE_EVENT_STATE, "dl_rear"));
    const pa_channel_map rear = m_Rig.list().getChannelMap(DEVICE_TYPE_PLAYBACK, "dl_rear");
    ASSERT_EQ(rear.channels, 2);
    EXPECT_EQ(rear.map[0], PA_CHANNEL_POSITION_REAR_LEFT);
    EXPECT_EQ(rear.map[1], PA_CHANNEL_POSITION_REAR_RIGHT);
}

TEST_F(DeviceListTest, BadInputGetsACodeAndChangesNothing)
{
    const std::vector<Device> sinksBefore = m_Rig.enumerate(DEVICE_TYPE_PLAYBACK);
    // 0 and 3 lie just outside the two device types, 1 and 2; -1 adds a value below zero.
    for (char type : {char(0), char(3), char(-1)}) {
        int rc = 0;
        EXPECT_TRUE(m_Rig.enumerate(type, &rc).empty());
        EXPECT_EQ(rc, KIVSB_UNKNOWN_DEVICETYPE);
        // No result is looked at for these two calls. That they did nothing shows only further
        // down, where the events and the sink list are compared.
        m_Rig.list().addDevice(type, 0);
        m_Rig.list().removeDevice(type, 0);
    }
    EXPECT_EQ(m_Rig.list().enumDevices(DEVICE_TYPE_PLAYBACK, nullptr, nullptr), KIVSB_INVALID_PARAM);
    // Indexes the server never had.
    m_Rig.list().addDevice(DEVICE_TYPE_PLAYBACK, 999999);
    m_Rig.list().removeDevice(DEVICE_TYPE_CAPTURE, 999998);
    m_Rig.list().addDevice(DEVICE_TYPE_CAPTURE, -5);

    Modules modules;
    // Any event caused by the calls above would be recorded ahead of the marker's pair, so finding
    // that pair alone proves there was none, without a sleep.
    settle(modules, "dl_bad_marker");
    EXPECT_EQ(m_Recorder.events(), addedPair("dl_bad_marker", 1));
    std::vector<Device> expected = sinksBefore;
    // The marker was loaded last and the list is in index order, so it belongs at the end, behind
    // the unchanged earlier sinks.
    expected.push_back({"dl_bad_marker", kMarkerDescription});
    const std::vector<Device> sinksAfter = m_Rig.enumerate(DEVICE_TYPE_PLAYBACK);
    ASSERT_EQ(sinksAfter.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sinksAfter[i].id, expected[i].id);
        EXPECT_EQ(sinksAfter[i].name, expected[i].name);
    }
}

// ---- hot-plug ----

TEST_F(DeviceListTest, EachLoadAndUnloadGivesExactlyOnePairAndUpdatesTheTables)
{
    struct Case {
        std::string module;
        std::string name;
        char type;
    };
    const Case cases[] = {
        {"module-null-sink sink_name=dl_hot_sink", "dl_hot_sink", DEVICE_TYPE_PLAYBACK},
        {std::string(kPlainSourceModule) + " source_name=dl_hot_source", "dl_hot_source", DEVICE_TYPE_CAPTURE},
        {"module-remap-sink sink_name=dl_hot_remap master=rig_stereo", "dl_hot_remap", DEVICE_TYPE_PLAYBACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Recorder.clear();
        Modules modules;
        const int module = modules.add(loadModule(c.module));
        ASSERT_GE(module, 0);
        // The counts are running totals since the clear(): 2 after the load and 4 after the
        // unload. The tables are looked at only after the matching wait, as the change reaches the
        // list asynchronously.
        ASSERT_TRUE(m_Recorder.waitForEvents(2));
        EXPECT_TRUE(m_Rig.isListed(c.type, c.name));
        EXPECT_FALSE(m_Rig.isListed(DEVICE_TYPE_CAPTURE, c.name + ".monitor"));
        ASSERT_TRUE(modules.unload(module));
        ASSERT_TRUE(m_Recorder.waitForEvents(4));
        EXPECT_FALSE(m_Rig.isListed(c.type, c.name));
        // The waits above would be satisfied even if a surplus event followed. With the marker's
        // pair behind them, the list must be exactly six events: added, removed, marker.
        settle(modules, "dl_hot_marker");

        std::vector<Event> expected = addedPair(c.name, c.type);
        for (const Event& e : removedPair(c.name, c.type))
            expected.push_back(e);
        for (const Event& e : addedPair("dl_hot_marker", DEVICE_TYPE_PLAYBACK))
            expected.push_back(e);
        EXPECT_EQ(m_Recorder.events(), expected);
        if (c.type == DEVICE_TYPE_PLAYBACK) {
            m_Recorder.clear();
            // Only the log line matters here, so the returned map is ignored: one line means the
            // lookup fell back to stereo.
            m_Rig.list().getChannelMap(DEVICE_TYPE_PLAYBACK, c.name);
            EXPECT_EQ(m_Recorder.logs().size(), 1u) << "a removed sink's channel map is no longer found";
        }
        m_Recorder.clear();
        modules.unloadAll();
        // The marker's removal pair must arrive before the next round. That round clears the
        // recorder and counts from zero, and it loads a marker of the same name again.
        ASSERT_TRUE(m_Recorder.waitForEvents(2));
    }
}

TEST_F(DeviceListTest, ABurstGivesEveryPairOnceInOrderWhileHostsEnumerate)
{
    const int kSinks = 12, kSources = 4;
    std::vector<std::string> sinkNames, sourceNames;
    for (int i = 0; i < kSinks; ++i)
        sinkNames.push_back("dl_burst_sink" + std::to_string(i));
    for (int i = 0; i < kSources; ++i)
        sourceNames.push_back("dl_burst_src" + std::to_string(i));

    // Two host threads enumerate all the time; each snapshot must be ascending by index with
    // every device once.
    std::atomic<bool> stop{false};
    std::atomic<int> badSnapshots{0}, snapshots{0};
    auto enumerateLoop = [&] {
        while (!stop) {
            for (char type : {char(DEVICE_TYPE_PLAYBACK), char(DEVICE_TYPE_CAPTURE)}) {
                const std::vector<Device> devices = m_Rig.enumerate(type);
                std::vector<int> indexes;
                for (const Device& d : devices) {
                    // Skips the rig's own devices, whose names carry no load number.
                    if (d.id.compare(0, 9, "dl_burst_") != 0)
                        continue;
                    const bool sink = d.id.compare(0, 13, "dl_burst_sink") == 0;
                    // The number behind the prefix ("dl_burst_sink" is 13 characters,
                    // "dl_burst_src" 12) stands for the server index, since the devices are loaded
                    // one after another. Compared as integers, 10 follows 9, which it would not as
                    // text.
                    indexes.push_back(atoi(d.id.c_str() + (sink ? 13 : 12)));
                }
                // "<=" catches both faults: 0, 2, 1 is out of order, and 0, 1, 1 lists a device
                // twice.
                for (size_t i = 1; i < indexes.size(); ++i)
                    if (indexes[i] <= indexes[i - 1])
                        ++badSnapshots;
                ++snapshots;
            }
        }
    };
    std::thread enumA(enumerateLoop), enumB(enumerateLoop);

    Modules modules;
    std::vector<int> loaded;
    for (int i = 0; i < kSinks; ++i) {
        loaded.push_back(modules.add(loadNullSink(sinkNames[i])));
        // A source follows every third sink: after sinks 2, 5, 8 and 11 come sources 0, 1, 2 and
        // 3. This mixes the two directions within the burst.
        if (i % 3 == 2)
            loaded.push_back(modules.add(loadPlainSource(sourceNames[i / 3])));
    }
    const size_t additions = 2 * (kSinks + kSources);
    // The result is kept and asserted only after the joins. An ASSERT here would return from the
    // test with both threads still joinable, and destroying a joinable std::thread ends the
    // program.
    const bool allAdded = m_Recorder.waitForEvents(additions, milliseconds(20000));
    for (int module : loaded)
        modules.unload(module);
    const bool allRemoved = m_Recorder.waitForEvents(2 * additions, milliseconds(20000));
    stop = true;
    enumA.join();
    enumB.join();
    ASSERT_TRUE(allAdded);
    ASSERT_TRUE(allRemoved);
    EXPECT_EQ(badSnapshots, 0);
    EXPECT_GT(snapshots, 0);

    Modules markers;
    settle(markers, "dl_burst_marker");
    const std::vector<Event> events = m_Recorder.events();
    // 16 devices give 32 events on loading and 32 on unloading; the marker's pair makes 66. Any
    // surplus or lost event changes the sum.
    ASSERT_EQ(events.size(), 2 * additions + 2);
    // Pairs only, additions (all loaded before any unload) before removals; per direction in
    // the order of loading, which is the order of the server's indexes.
    std::vector<std::string> addedSinks, addedSources, removedSinks, removedSources;
    for (size_t i = 0; i < 2 * additions; i += 2) {
        const Event& first = events[i];
        const Event& second = events[i + 1];
        ASSERT_EQ(first.id, second.id) << "event " << i;
        const bool sink = first.id.compare(0, 13, "dl_burst_sink") == 0;
        const int type = sink ? DEVICE_TYPE_PLAYBACK : DEVICE_TYPE_CAPTURE;
        if (i < additions) {
            EXPECT_EQ(std::vector<Event>({first, second}), addedPair(first.id, type));
            (sink ? addedSinks : addedSources).push_back(first.id);
        } else {
            EXPECT_EQ(std::vector<Event>({first, second}), removedPair(first.id, type));
            (sink ? removedSinks : removedSources).push_back(first.id);
        }
    }
    EXPECT_EQ(addedSinks, sinkNames);
    EXPECT_EQ(addedSources, sourceNames);
    EXPECT_EQ(removedSinks, sinkNames);
    EXPECT_EQ(removedSources, sourceNames);
}

// Holds the device-list thread inside the host event callback of one event until opened; it
// opens itself when the test ends early, so the list can always be torn down.
class Gate {
public:
    Gate() : m_State(std::make_shared<State>()) {}
    ~Gate() { open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // The hook holds its own reference to the state, not to the Gate, so a thread still leaving
    // the wait never touches a destroyed mutex even if the Gate is already gone.
    std::function<void(const Event&)> hookOn(int event, const std::string& id)
    {
        std::shared_ptr<State> state = m_State;
        return [state, event, id](const Event& e) {
            if (e.event != event || e.id != id)
                return;
            std::unique_lock<std::mutex> lock(state->mutex);
            // held is never reset, so only the first matching event blocks. Later ones return at
            // once.
            if (state->held)
                return;
            state->held = true;
            state->changed.notify_all();
            // Waiting releases the mutex, which lets waitHeld() and open() in. If open() has
            // already run, the condition is true and the callback is not held at all.
            state->changed.wait(lock, [&] { return state->opened; });
        };
    }
    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(m_State->mutex);
        return m_State->changed.wait_for(lock, kWait, [&] { return m_State->held; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        m_State->opened = true;
        m_State->changed.notify_all();
    }

private:
    // Both flags go only from false to true. One condition variable serves both waiting sides,
    // hence notify_all.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool opened = false;
    };
    std::shared_ptr<State> m_State;
};

// The device-list thread is held inside a host event callback; what happens meanwhile collects
// in the work sets and is handled as the next batch.
TEST_F(DeviceListTest, WorkSetsCollapseWhatHappensWhileTheThreadIsBusy)
{
    Gate gate;
    // The hook has to be in place before the sink is loaded, or its event could pass without being
    // held.
    m_Recorder.setEventHook(gate.hookOn(DEVICE_EVENT_ADDED, "dl_hold"));
    Modules modules;
    ASSERT_GE(modules.add(loadNullSink("dl_hold")), 0);
    ASSERT_TRUE(gate.waitHeld());

    // A sink (with its monitor) that comes and goes before the thread is back: nothing at all.
    const int ghost = loadNullSink("dl_ghost");
    ASSERT_GE(ghost, 0);
    ASSERT_TRUE(unloadModule(ghost));
    // A sink reported removed and new again under the same index: the removal pair, then the
    // addition pair, because the server still has it.
    const int mono = indexOf("sinks", "rig_mono");
    ASSERT_GE(mono, 0);
    ASSERT_TRUE(m_Rig.sync());
    m_Rig.list().removeDevice(DEVICE_TYPE_PLAYBACK, mono);
    m_Rig.list().addDevice(DEVICE_TYPE_PLAYBACK, mono);
    // Reported twice: queued once.
    m_Rig.list().removeDevice(DEVICE_TYPE_PLAYBACK, mono);
    m_Rig.list().addDevice(DEVICE_TYPE_PLAYBACK, mono);
    gate.open();

    settle(modules, "dl_after_hold");
    // Eight events in all: the held sink's pair, one removal and one addition pair for rig_mono in
    // spite of the double report, and the marker. Nothing may mention dl_ghost.
    std::vector<Event> expected = addedPair("dl_hold", DEVICE_TYPE_PLAYBACK);
    for (const auto& part : {removedPair("rig_mono", 1), addedPair("rig_mono", 1), addedPair("dl_after_hold", 1)})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(m_Recorder.events(), expected);
    EXPECT_FALSE(m_Rig.isListed(DEVICE_TYPE_PLAYBACK, "dl_ghost"));
    EXPECT_TRUE(m_Rig.isListed(DEVICE_TYPE_PLAYBACK, "rig_mono"));
}

// Enumerations on two host threads overlap; a batch waits for both to end before it reports.
TEST_F(DeviceListTest, ReadersShareTheListAndABatchWaitsForThem)
{
    std::promise<void> bothInside;
    std::atomic<int> inside{0};
    std::promise<void> leave;
    // Shared, because both readers wait for the same signal; a plain future can be waited on by
    // one owner only.
    std::shared_future<void> leaveFuture = leave.get_future().share();
    struct Reader {
        std::atomic<int>* inside;
        std::promise<void>* bothInside;
        std::shared_future<void> leave;
        // The callback runs once per device. Only the first call of each reader counts and blocks,
        // so inside reaches 2 exactly once, and set_value(), which throws when repeated, is called
        // once.
        bool first = true;
    };
    auto callback = [](const kivsoundbackend_deviceIdAndName*, void* userData) {
        Reader* reader = static_cast<Reader*>(userData);
        if (!reader->first)
            return;
        reader->first = false;
        if (++*reader->inside == 2)
            reader->bothInside->set_value();
        reader->leave.wait();
    };
    Reader readerA{&inside, &bothInside, leaveFuture}, readerB{&inside, &bothInside, leaveFuture};
    std::thread a([&] { m_Rig.list().enumDevices(DEVICE_TYPE_PLAYBACK, callback, &readerA); });
    std::thread b([&] { m_Rig.list().enumDevices(DEVICE_TYPE_PLAYBACK, callback, &readerB); });
    // If readers excluded each other, the second would never get in and this would time out. The
    // outcome is asserted only after both threads have been released and joined.
    const bool overlapped = bothInside.get_future().wait_for(kWait) == std::future_status::ready;

    Modules modules;
    const int module = modules.add(loadNullSink("dl_while_reading"));
    m_Rig.sync();
    // That nothing is reported can only be seen by giving a batch time to do so. The count must be
    // taken before leave is set, as the batch may report from then on.
    std::this_thread::sleep_for(milliseconds(300));
    const size_t eventsWhileReading = m_Recorder.events().size();
    leave.set_value();
    a.join();
    b.join();
    ASSERT_TRUE(overlapped) << "the second reader waited for the first";
    ASSERT_GE(module, 0);
    EXPECT_EQ(eventsWhileReading, 0u);
    ASSERT_TRUE(m_Recorder.waitForEvents(2));
    EXPECT_EQ(m_Recorder.events(), addedPair("dl_while_reading", 1));
}

// ---- several lists, and the end of one ----

TEST_F(DeviceListTest, EachListHasItsOwnEventsAndOutlivesNoOther)
{
    Recorder otherRecorder;
    // Held by pointer so that it can be destroyed in the middle of the test, while otherRecorder,
    // declared before it, remains for the last check.
    auto other = std::make_unique<ListRig>(otherRecorder);
    ASSERT_TRUE(other->waitListed(DEVICE_TYPE_PLAYBACK, "rig_stereo"));

    Modules modules;
    const int shared = modules.add(loadNullSink("dl_shared"));
    ASSERT_GE(shared, 0);
    ASSERT_TRUE(m_Recorder.waitForEvents(2));
    ASSERT_TRUE(otherRecorder.waitForEvents(2));
    ASSERT_TRUE(modules.unload(shared));
    ASSERT_TRUE(m_Recorder.waitForEvents(4));
    ASSERT_TRUE(otherRecorder.waitForEvents(4));
    std::vector<Event> expected = addedPair("dl_shared", 1);
    for (const Event& e : removedPair("dl_shared", 1))
        expected.push_back(e);
    EXPECT_EQ(m_Recorder.events(), expected);
    EXPECT_EQ(otherRecorder.events(), expected);
    EXPECT_EQ(ids(other->enumerate(DEVICE_TYPE_PLAYBACK)), ids(m_Rig.enumerate(DEVICE_TYPE_PLAYBACK)));

    other.reset();
    // Only this recorder is cleared. The other one must still hold exactly its four events at the
    // end, which shows that dl_after_other did not reach it.
    m_Recorder.clear();
    settle(modules, "dl_after_other");
    EXPECT_EQ(m_Recorder.events(), addedPair("dl_after_other", 1));
    EXPECT_EQ(otherRecorder.events(), expected);
}

TEST_F(DeviceListTest, NoEventAfterTheListIsDeletedInTheMiddleOfABurst)
{
    Modules modules;
    std::atomic<bool> loading{true};
    // Loading runs on its own thread so that the deletion falls between additions. Until the join,
    // modules is used by that thread alone.
    std::thread burst([&] {
        for (int i = 0; i < 10; ++i)
            modules.add(loadNullSink("dl_end" + std::to_string(i)));
        loading = false;
    });
    // Makes sure that events are already flowing when the list is deleted. Asserted after the
    // join, as burst must not be left joinable.
    const bool started = m_Recorder.waitForEvents(1, milliseconds(20000));
    m_Rig.destroyList();
    // Taken as soon as destroyList() has returned: an event delivered from then on, while the
    // remaining sinks are still being loaded, would make the final count larger.
    const size_t atDeletion = m_Recorder.events().size();
    burst.join();
    m_Rig.sync();
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(started);
    EXPECT_EQ(m_Recorder.events().size(), atDeletion);
    EXPECT_FALSE(loading);
}

}  // namespace
