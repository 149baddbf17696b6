// What a host relies on before it streams anything, checked through the dlopened plug-in:
// identity, error names, default-device records, argument checks and lifetime edges.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_host.h"

using namespace kivtest;

namespace {

// What differs between the plug-ins under test. The tests read their expected values from here, so
// a further backend needs a record in backends() and, for its error names, a column in ErrorNames.
struct BackendFacts {
    const char* label;
    const char* path;
    const char* infoName;
    int rank;
    int flagB;
    int initFailure;
    // Indexed by device type minus one: playback (type 1) first, capture (type 2) second.
    const char* defaultIds[2];
};

// The PulseAudio record exists only in builds that define its plug-in path; without it the whole
// suite runs for ALSA alone.
std::vector<BackendFacts> backends()
{
    std::vector<BackendFacts> all;
    all.push_back({"alsa", KIV_ALSA_BACKEND, "ALSA", 110, 1, -7,
                   {"kiv.alsa.dummy.playbackdefault", "kiv.alsa.dummy.capturedefault"}});
#ifdef KIV_PULSE_BACKEND
    all.push_back({"pulse", KIV_PULSE_BACKEND, "PulseAudio", 100, 0, -6,
                   {"kiv.pa.dummy.playbackdefault", "kiv.pa.dummy.capturedefault"}});
#endif
    return all;
}

// Loads the plug-in afresh for each test, since GoogleTest builds a new fixture every time.
class Contract : public ::testing::TestWithParam<BackendFacts> {
protected:
    void SetUp() override
    {
        plugin.reset(new Plugin(GetParam().path));
        // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a
        // plug-in that failed to load.
        ASSERT_EQ(plugin->error(), "");
    }
    // Outlives the Host objects, which are locals of the test bodies and refer to it.
    std::unique_ptr<Plugin> plugin;
};

// Everything here is asked without a Host and without initialize, so these answers must not depend
// on a backend object.
TEST_P(Contract, InfoRecordAndStaticAnswers)
{
    const kivsoundbackend_info* info = plugin->getInfo();
    ASSERT_NE(info, nullptr);
    // Compares addresses, not contents: repeated calls must hand out the same record.
    EXPECT_EQ(info, plugin->getInfo());
    EXPECT_EQ(info->revision, 1);
    EXPECT_STREQ(info->name, GetParam().infoName);
    EXPECT_EQ(info->rank, GetParam().rank);
    EXPECT_EQ(info->flagA, 1);
    EXPECT_EQ(info->flagB, GetParam().flagB);
    EXPECT_EQ(plugin->isSupported(), 0);
    EXPECT_EQ(plugin->waitForClosedDevices(), 0);
    EXPECT_EQ(plugin->finalize(nullptr), 0);
}

// Runs each code against the column of the loaded plug-in. Most names are common to both; a code
// that belongs to one backend must be unknown to the other, as with -6 and -7, the two
// initialisation failures.
TEST_P(Contract, ErrorNames)
{
    // Converted to std::string so that the text is compared and not the pointers.
    const bool alsa = std::string(GetParam().label) == "alsa";
    struct Row {
        int code;
        const char* alsaName;
        const char* pulseName;
    };
    const Row rows[] = {
        {0, "OK", "OK"},
        {-1, "OS_ERROR", "OS_ERROR"},
        {-4, "NOTSUPPORTED", "NOTSUPPORTED"},
        {-5, "UNKNOWN_DEVICETYPE", "UNKNOWN_DEVICETYPE"},
        {-6, "unknown error", "INIT_PA_IMPL"},
        {-7, "INIT_ALSA_IMPL", "unknown error"},
        {-10, "INVALID_PARAM", "INVALID_PARAM"},
        {-100, "NOT_IMPLEMENTED", "NOT_IMPLEMENTED"},
        {-101, "NOT_CONNECTED", "NOT_CONNECTED"},
        {-103, "unknown error", "PA_ERROR"},
        {-119, "NOT_INITIALIZED_YET", "NOT_INITIALIZED_YET"},
        {-120, "DEVICE_ALREADY_OPEN", "DEVICE_ALREADY_OPEN"},
        {-121, "DEVICE_NOT_OPEN", "DEVICE_NOT_OPEN"},
        {-124, "GETTING_DEVICE", "GETTING_DEVICE"},
        {-125, "DEVICE_INITIALIZE", "DEVICE_INITIALIZE"},
        {-130, "START", "START"},
        {-131, "ALREADY_STARTED", "ALREADY_STARTED"},
        {-132, "NOT_STARTED", "unknown error"},
        {-135, "STOP", "STOP"},
        {-136, "ALREADY_STOPPED", "ALREADY_STOPPED"},
        {-144, "unknown error", "unknown error"},
        {-145, "ECHO_DEV_NOT_OPEN", "ECHO_DEV_NOT_OPEN"},
        {-200, "ALSA", "unknown error"},
        {1, "unknown error", "unknown error"},
        {-2, "unknown error", "unknown error"},
        {-99999, "unknown error", "unknown error"},
    };
    for (const Row& row : rows) {
        // Starts as null so that the assertion below proves the call filled it in.
        const char* name = nullptr;
        const char* returned = plugin->getErrorString(row.code, &name);
        ASSERT_NE(name, nullptr) << row.code;
        EXPECT_STREQ(name, alsa ? row.alsaName : row.pulseName) << "code " << row.code;
        // The return value and the out-parameter must be the very same pointer, not just equal
        // text.
        EXPECT_EQ(returned, name);
        const char* again = nullptr;
        plugin->getErrorString(row.code, &again);
        EXPECT_EQ(again, name) << "the name is static";
    }
}

// Checks the raw layout of the record, because a host reads it by offset: two length bytes, six
// reserved bytes, the id from byte 8 and the name from byte 256.
TEST_P(Contract, DefaultDeviceRecordByteByByte)
{
    for (int type = 1; type <= 2; ++type) {
        kivsoundbackend_deviceIdAndName record;
        // The non-zero fill exposes bytes the plug-in leaves unwritten: the reserved ones pass
        // only if they were really set to zero.
        memset(&record, 0xAB, sizeof record);
        // The handle is not read: any value works, also before initialize.
        ASSERT_EQ(plugin->getDefaultDevice(nullptr, static_cast<char>(type), &record), 0);
        const char* id = GetParam().defaultIds[type - 1];
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
        // The length excludes the terminator: 30 for "kiv.alsa.dummy.playbackdefault". Byte 1
        // holds 7 in the same way, for "Default".
        EXPECT_EQ(bytes[0], strlen(id));
        EXPECT_EQ(bytes[1], 7);
        for (int i = 2; i < 8; ++i)
            EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
        // One byte more than the length, so the terminating NUL is checked too; the 8 for
        // "Default" below does the same.
        EXPECT_EQ(memcmp(bytes + 8, id, strlen(id) + 1), 0);
        EXPECT_EQ(memcmp(bytes + 256, "Default", 8), 0);
    }
    kivsoundbackend_deviceIdAndName record;
    // Values just outside the valid 1 and 2 on both sides, and the largest signed char.
    for (int type : {0, 3, -1, 127})
        EXPECT_EQ(plugin->getDefaultDevice(nullptr, static_cast<char>(type), &record), -5) << type;
}

// A bad device type is the first check of every device operation: it wins over null
// out-pointers, ids that are not open and null ids.
TEST_P(Contract, BadDeviceTypeComesFirst)
{
    Host host(*plugin);
    ASSERT_EQ(host.initialize(), 0);
    void* h = host.handle();
    int32_t c, b, s;
    uint32_t m;
    // The device calls below go straight to the plug-in, so the test holds the DSP lock around
    // them itself; enumeration follows after the unlock.
    host.lockDSP();
    for (char type : {char(0), char(3), char(-1)}) {
        EXPECT_EQ(plugin->openDevice(h, type, "x", 1, &c, &b, &s, &m), -5);
        // With a valid type these null pointers would give -10; getting -5 shows that the type is
        // checked first.
        EXPECT_EQ(plugin->openDevice(h, type, "x", 1, nullptr, nullptr, nullptr, nullptr), -5);
        EXPECT_EQ(plugin->startDevice(h, type, "x", 1), -5);
        EXPECT_EQ(plugin->stopDevice(h, type, "x", 1), -5);
        EXPECT_EQ(plugin->closeDevice(h, type, "x", 1), -5);
    }
    host.unlockDSP();
    for (char type : {char(0), char(3)})
        EXPECT_EQ(plugin->enumDevices(h, type, [](const kivsoundbackend_deviceIdAndName*, void*) {}, nullptr), -5);
}

// Null out-pointers are refused before the id is even looked at, and open nothing.
TEST_P(Contract, OpenRefusesNullOutPointers)
{
    Host host(*plugin);
    ASSERT_EQ(host.initialize(), 0);
    void* h = host.handle();
    int32_t c, b, s;
    uint32_t m;
    // A valid default id, so that the null pointer is the only thing wrong with each call. One
    // pointer is null at a time, which shows that each of the four is checked.
    const char* id = GetParam().defaultIds[0];
    host.lockDSP();
    EXPECT_EQ(plugin->openDevice(h, 1, id, 1, nullptr, &b, &s, &m), -10);
    EXPECT_EQ(plugin->openDevice(h, 1, id, 1, &c, nullptr, &s, &m), -10);
    EXPECT_EQ(plugin->openDevice(h, 1, id, 1, &c, &b, nullptr, &m), -10);
    EXPECT_EQ(plugin->openDevice(h, 1, id, 1, &c, &b, &s, nullptr), -10);
    // Nothing was opened, so the id is not open for any operation.
    EXPECT_EQ(plugin->startDevice(h, 1, id, 1), -121);
    EXPECT_EQ(plugin->stopDevice(h, 1, id, 1), -121);
    EXPECT_EQ(plugin->closeDevice(h, 1, id, 1), -121);
    host.unlockDSP();
}

// An initialised backend must answer -121 for an id it has never seen, for both device types and
// also when an echo association names it.
TEST_P(Contract, OperationsOnDevicesNeverOpened)
{
    Host host(*plugin);
    ASSERT_EQ(host.initialize(), 0);
    for (char type : {char(1), char(2)}) {
        EXPECT_EQ(host.start(type, "never-opened", 7), -121);
        EXPECT_EQ(host.stop(type, "never-opened", 7), -121);
        EXPECT_EQ(host.close(type, "never-opened", 7), -121);
    }
    Format f;
    EXPECT_EQ(host.associate("never-opened", nullptr, 7, &f), -121);
}

// The order b, a, c is neither that of creation nor its reverse, so finalizing one object must
// leave those still alive able to finalize.
TEST_P(Contract, SeveralBackendObjectsFinalizeInAnyOrder)
{
    Host a(*plugin), b(*plugin), c(*plugin);
    ASSERT_EQ(a.initialize(), 0);
    ASSERT_EQ(b.initialize(), 0);
    ASSERT_EQ(c.initialize(), 0);
    EXPECT_NE(a.handle(), b.handle());
    EXPECT_EQ(b.finalize(), 0);
    EXPECT_EQ(a.finalize(), 0);
    EXPECT_EQ(c.finalize(), 0);
}

// The label becomes the end of the test name, as in Plugins/Contract.ErrorNames/alsa. GoogleTest
// therefore needs labels to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Plugins, Contract, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<BackendFacts>& info) { return info.param.label; });

}  // namespace
