// The enumeration record of one device and its display name, for lengths the server cannot
// produce (its names stop at 128 bytes) as well as those it can.
#include <gtest/gtest.h>

#include <string>

#include "pa_device_record.h"

namespace {

TEST(DeviceRecord, DisplayNameFallsBackToTheName)
{
    struct Case {
        const char* description;
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"Speakers", "sink0", "Speakers"},
        {"", "sink0", "sink0"},       // empty property
        {nullptr, "sink0", "sink0"},  // no property at all
        {" ", "sink0", " "},          // blank is a description
    };
    for (const Case& c : cases)
        EXPECT_EQ(deviceDisplayName(c.description, c.name), c.expected) << (c.description ? c.description : "null");
}

TEST(DeviceRecord, IdsTooLongAreSkippedNamesTooLongAreCut)
{
    struct Case {
        size_t idLength;
        size_t nameLength;
        bool listed;
        size_t storedNameLength;
    };
    const Case cases[] = {
        {1, 0, true, 0},       {5, 7, true, 7},       {247, 247, true, 247}, {247, 248, true, 247},
        {10, 300, true, 247},  {10, 5000, true, 247}, {248, 3, false, 0},    {300, 300, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.idLength) + "/" + std::to_string(c.nameLength));
        const std::string id(c.idLength, 'i');
        std::string name(c.nameLength, 'n');
        if (!name.empty())
            name.back() = 'z';  // a cut name must lose its end, not its start
        kivsoundbackend_deviceIdAndName record;
        memset(&record, 0x55, sizeof record);
        ASSERT_EQ(fillDeviceRecord(&record, id, name), c.listed);
        if (!c.listed)
            continue;
        EXPECT_EQ(record.idLength, c.idLength);
        EXPECT_EQ(std::string(record.id), id);
        EXPECT_EQ(record.nameLength, c.storedNameLength);
        EXPECT_EQ(std::string(record.name), name.substr(0, c.storedNameLength));
        for (uint8_t b : record.reserved)
            EXPECT_EQ(b, 0);
    }
}

TEST(DeviceRecord, AReusedRecordCarriesNothingOfTheDeviceBefore)
{
    kivsoundbackend_deviceIdAndName record;
    memset(&record, 0, sizeof record);
    ASSERT_TRUE(fillDeviceRecord(&record, "a_long_device_name", "A long display name"));
    ASSERT_TRUE(fillDeviceRecord(&record, "b", "B"));
    EXPECT_EQ(record.idLength, 1);
    EXPECT_STREQ(record.id, "b");
    EXPECT_EQ(record.nameLength, 1);
    EXPECT_STREQ(record.name, "B");
}

}  // namespace
