/*
 * Calls a sound backend plug-in through its exports and turns the answers into a list of pass,
 * fail and skip results. runContract builds a Checker, whose run moves from checks that need only
 * the library to checks that need an initialized Backend, and ends early when either is not
 * available. A check gathers problem texts and hands them to add, where an empty list means a
 * pass. The order matters: checkInfo sets m_Identity, which later checks compare against. Devices
 * are opened, started, stopped and closed under the DSP lock, while waiting happens outside it so
 * that callbacks can run.
 */
#include "contract.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "backend.h"
#include "run_program.h"

namespace kivhost {

namespace {

using Status = CheckResult::Status;
using std::chrono::milliseconds;

// Generous: checks run on loaded machines too.
const milliseconds kCallbackWait{5000};
// The messages in checkEventPairs spell out 10 s, so the two have to change together.
const milliseconds kEventWait{10000};
// The message in run computes its seconds from this value: 5000 / 1000 gives 5.
const milliseconds kConnectWait{5000};

// What the two plug-ins of this project say about themselves.
struct Identity {
    // Matched exactly against the name in the info record to find the entry.
    const char* name;
    int rank;
    int flagB;
    int initFailure;
    // Indexed by device type minus one: playback first, then capture.
    const char* defaultIds[2];
    std::vector<std::pair<int, const char*>> ownNames;  // codes only this backend names
};

// ownNames also holds codes that the backend must not name: -7 is INIT_ALSA_IMPL for ALSA but has
// to be "unknown error" for PulseAudio, and -6 the other way round. A name table mixed up between
// the two therefore fails.
const Identity kIdentities[] = {
    {"ALSA", 110, 1, KIVSB_INIT_ALSA_IMPL, {"kiv.alsa.dummy.playbackdefault", "kiv.alsa.dummy.capturedefault"},
     {{-7, "INIT_ALSA_IMPL"}, {-132, "NOT_STARTED"}, {-200, "ALSA"}, {-6, "unknown error"}, {-103, "unknown error"}}},
    {"PulseAudio", 100, 0, KIVSB_INIT_PA_IMPL, {"kiv.pa.dummy.playbackdefault", "kiv.pa.dummy.capturedefault"},
     {{-6, "INIT_PA_IMPL"}, {-103, "PA_ERROR"}, {-7, "unknown error"}, {-132, "unknown error"}, {-200, "unknown error"}}},
};

// Expected from whichever plug-in is loaded, known identity or not. The last two entries are codes
// without a name, which must give the fallback text.
const std::pair<int, const char*> kSharedNames[] = {
    {0, "OK"}, {-1, "OS_ERROR"}, {-4, "NOTSUPPORTED"}, {-5, "UNKNOWN_DEVICETYPE"}, {-10, "INVALID_PARAM"},
    {-100, "NOT_IMPLEMENTED"}, {-101, "NOT_CONNECTED"}, {-119, "NOT_INITIALIZED_YET"},
    {-120, "DEVICE_ALREADY_OPEN"}, {-121, "DEVICE_NOT_OPEN"}, {-124, "GETTING_DEVICE"},
    {-125, "DEVICE_INITIALIZE"}, {-130, "START"}, {-131, "ALREADY_STARTED"}, {-135, "STOP"},
    {-136, "ALREADY_STOPPED"}, {-145, "ECHO_DEV_NOT_OPEN"}, {OWNER_MISMATCH, "unknown error"}, {1, "unknown error"},
};

// No check ever opens this id successfully, so calls with it test what happens when the device
// table has no entry.
const char* const kNotOpenId = "kivhost.check.not-open";

// Counts the data callbacks and checks that each carries the owner of its device. Filled with
// silence: the check plays nothing audible.
class CheckAudio : public AudioHandler {
public:
    // Set under the DSP lock before a playback device starts, because play computes the size of
    // its memset from it.
    int playChannels = 0;
    uint32_t playOwner = 0, captureOwner = 0;
    // The callbacks only count; checkDeviceLifecycle reads the numbers later under the lock and
    // words the problems.
    long plays = 0, captures = 0, wrongOwners = 0;

    // sampleCount is per channel: 480 with 2 channels clears 480 * 2 * 2 = 1920 bytes. Returning
    // the full count says that the whole request was filled.
    int32_t play(const char*, kivsoundbackend_playbackParams& params) override
    {
        memset(params.samples, 0, sizeof(int16_t) * static_cast<size_t>(params.sampleCount) * playChannels);
        ++plays;
        if (static_cast<uint32_t>(params.owner) != playOwner)
            ++wrongOwners;
        return params.sampleCount;
    }
    // The audio and the optional echo record are ignored; only the arrival and the owner matter
    // here.
    void capture(const char*, const kivsoundbackend_captureParams& captured,
                 const kivsoundbackend_captureParams*) override
    {
        ++captures;
        if (static_cast<uint32_t>(captured.owner) != captureOwner)
            ++wrongOwners;
    }
};

// Holds the state of one pass over one plug-in. Results are listed in the order in which the
// checks ran. The plug-in is kept by reference and must outlive the object.
class Checker {
public:
    Checker(Plugin& plugin, bool hotplug) : m_Plugin(plugin), m_Hotplug(hotplug) {}
    std::vector<CheckResult> run();

private:
    // Several problems become one line, "first; second". passDetail is shown only when there are
    // none, so callers can always supply it.
    void add(const std::string& name, const std::vector<std::string>& problems, const std::string& passDetail)
    {
        std::string detail;
        for (const std::string& problem : problems)
            detail += (detail.empty() ? "" : "; ") + problem;
        m_Results.push_back({name, problems.empty() ? Status::Pass : Status::Fail,
                             problems.empty() ? passDetail : detail});
    }
    void skip(const std::string& name, const std::string& why) { m_Results.push_back({name, Status::Skip, why}); }
    // "open (1, 'x'): -121 DEVICE_NOT_OPEN, expected -120 DEVICE_ALREADY_OPEN"
    void expect(std::vector<std::string>& problems, const std::string& call, int got, int wanted)
    {
        if (got != wanted)
            problems.push_back(call + ": " + m_Plugin.describe(got) + ", expected " + m_Plugin.describe(wanted));
    }

    void checkExports();
    void checkInfo();
    void checkStaticAnswers();
    void checkErrorNames();
    void checkDefaultDevices();
    void checkEnumeration(Backend& backend);
    void checkArgumentOrder(Backend& backend);
    void checkDeviceLifecycle(Backend& backend, CheckAudio& audio, char type);
    void checkEchoAssociation(Backend& backend);
    void checkEventPairs(Backend& backend);

    Plugin& m_Plugin;
    bool m_Hotplug;
    // Points into kIdentities, or stays null when checkInfo finds no matching name; comparisons
    // with project-specific values are then left out.
    const Identity* m_Identity = nullptr;
    std::vector<Note> m_Events;  // every device event seen while checking
    std::vector<CheckResult> m_Results;
};

// Works from two sources: the loader's list of names it could not resolve, and the symbol table
// printed by nm, which alone can show exports that should not be there.
void Checker::checkExports()
{
    std::vector<std::string> problems;
    // Not loaded with nothing missing means that the load itself failed. If names are missing, the
    // code goes on and lists them one by one.
    if (!m_Plugin.loaded() && m_Plugin.missingExports().empty()) {
        add("exported symbols", {"cannot load: " + m_Plugin.error()}, "");
        return;
    }
    for (const std::string& name : m_Plugin.missingExports())
        problems.push_back("missing " + name);
    std::string how = "all fifteen resolve by name";
    const ProgramResult nm = runProgram({"nm", "-D", "--defined-only", m_Plugin.path()});
    // Without nm the check still passes or fails on the missing names; the detail then says that
    // extra symbols were not looked for.
    if (nm.started && nm.exitCode == 0) {
        const std::set<std::string> expected(std::begin(kExportNames), std::end(kExportNames));
        std::istringstream lines(nm.output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string address, kind, name;
            // A line has the form "address kind name"; one with fewer than three fields, such as a
            // blank line, is passed over.
            if (!(fields >> address >> kind >> name))
                continue;
            // Drops a symbol version: "name@@V1" becomes "name". Without an '@', find returns npos
            // and substr keeps the whole name.
            name = name.substr(0, name.find('@'));
            // A wrong kind is examined only for expected names, so an extra symbol gives one
            // problem, not two. T is nm's letter for a global symbol in the code section.
            if (!expected.count(name))
                problems.push_back("also exports " + name);
            else if (kind != "T")
                problems.push_back(name + " is not a function (" + kind + ")");
        }
        how = "the fifteen exports and nothing else (nm)";
    } else {
        how += " (nm not available: extra symbols not checked)";
    }
    add("exported symbols", problems, how);
}

// Besides checking the record it selects m_Identity, so it has to run before checkErrorNames,
// checkDefaultDevices and checkEventPairs.
void Checker::checkInfo()
{
    std::vector<std::string> problems;
    const kivsoundbackend_info* info = m_Plugin.getInfo();
    if (!info) {
        add("info record", {"getInfo returned null"}, "");
        return;
    }
    if (info != m_Plugin.getInfo())
        problems.push_back("getInfo returns a different pointer on each call");
    if (info->revision != 1)
        problems.push_back("revision " + std::to_string(info->revision) + ", expected 1");
    if (!info->name || !*info->name)
        problems.push_back("no name");
    // A name that matches no entry is not a problem: the plug-in is then checked without the
    // comparisons of rank and flags, and the detail says so.
    for (const Identity& identity : kIdentities) {
        if (info->name && strcmp(info->name, identity.name) == 0)
            m_Identity = &identity;
    }
    if (m_Identity) {
        if (info->rank != m_Identity->rank)
            problems.push_back("rank " + std::to_string(info->rank) + ", expected " + std::to_string(m_Identity->rank));
        // flagA is expected to be 1 for both known backends, which is why only flagB has a place
        // in the table.
        if (info->flagA != 1 || info->flagB != m_Identity->flagB)
            problems.push_back("flags " + std::to_string(info->flagA) + "/" + std::to_string(info->flagB) +
                               ", expected 1/" + std::to_string(m_Identity->flagB));
    }
    char detail[160];
    // snprintf cuts a long name to fit the 160 bytes, ending NUL included.
    snprintf(detail, sizeof detail, "revision %d, \"%s\", rank %d, flags %d/%d%s", info->revision,
             info->name ? info->name : "", info->rank, info->flagA, info->flagB,
             m_Identity ? "" : " (not a backend of this project: identity not compared)");
    add("info record", problems, detail);
}

// These exports are called before run creates a backend object, so they must answer without one;
// finalize in particular has to accept null.
void Checker::checkStaticAnswers()
{
    std::vector<std::string> problems;
    expect(problems, "isSupported", m_Plugin.isSupported(), 0);
    expect(problems, "waitForClosedDevices", m_Plugin.waitForClosedDevices(), 0);
    expect(problems, "finalize(null)", m_Plugin.finalize(nullptr), 0);
    add("static answers", problems, "isSupported, waitForClosedDevices, finalize(null) give 0");
}

// With a known identity 19 shared and 5 own entries make 24 codes; for another backend only the 19
// shared ones are compared.
void Checker::checkErrorNames()
{
    std::vector<std::pair<int, const char*>> table(std::begin(kSharedNames), std::end(kSharedNames));
    if (m_Identity)
        table.insert(table.end(), m_Identity->ownNames.begin(), m_Identity->ownNames.end());
    std::vector<std::string> problems;
    for (const auto& entry : table) {
        const std::string name = m_Plugin.errorName(entry.first);
        if (name != entry.second)
            problems.push_back(std::to_string(entry.first) + " is \"" + name + "\", expected \"" + entry.second + "\"");
    }
    add("error names", problems, std::to_string(table.size()) + " codes named as expected");
}

// The problems of one kivsoundbackend_deviceIdAndName record.
std::vector<std::string> recordProblems(const kivsoundbackend_deviceIdAndName& record)
{
    std::vector<std::string> problems;
    // One problem is enough however many reserved bytes are set, hence the break.
    for (uint8_t byte : record.reserved) {
        if (byte != 0) {
            problems.push_back("reserved bytes not zero");
            break;
        }
    }
    // strnlen stops at the end of the array; a result equal to the array's size means that no NUL
    // was found within it.
    const size_t idLength = strnlen(record.id, sizeof record.id);
    const size_t nameLength = strnlen(record.name, sizeof record.name);
    if (idLength == sizeof record.id || nameLength == sizeof record.name)
        problems.push_back("text without its NUL");
    // The stored length excludes the NUL: an id "abc" must come with 3.
    if (record.idLength != idLength)
        problems.push_back("idLength " + std::to_string(record.idLength) + " for a " + std::to_string(idLength) +
                           "-byte id");
    if (record.nameLength != nameLength)
        problems.push_back("nameLength " + std::to_string(record.nameLength) + " for a " +
                           std::to_string(nameLength) + "-byte name");
    return problems;
}

// Passes a null handle, since no backend object exists yet at this point of run: the default
// records have to be available without one.
void Checker::checkDefaultDevices()
{
    std::vector<std::string> problems;
    std::string ids;
    for (char type : {DEVICE_TYPE_PLAYBACK, DEVICE_TYPE_CAPTURE}) {
        kivsoundbackend_deviceIdAndName record;
        memset(&record, 0xA5, sizeof record);  // so that unwritten reserved bytes show
        const int rc = m_Plugin.getDefaultDevice(nullptr, type, &record);
        expect(problems, std::string("getDefaultDevice(") + deviceTypeName(type) + ")", rc, 0);
        // After a failure the record may still hold the 0xA5 filling, so nothing in it is
        // examined.
        if (rc != 0)
            continue;
        for (const std::string& problem : recordProblems(record))
            problems.push_back(std::string(deviceTypeName(type)) + ": " + problem);
        if (strcmp(record.name, "Default") != 0)
            problems.push_back(std::string(deviceTypeName(type)) + ": name \"" + record.name + "\", expected \"Default\"");
        if (m_Identity && strcmp(record.id, m_Identity->defaultIds[type - 1]) != 0)
            problems.push_back(std::string(deviceTypeName(type)) + ": id \"" + record.id + "\", expected \"" +
                               m_Identity->defaultIds[type - 1] + "\"");
        ids += (ids.empty() ? "" : ", ") + std::string(record.id);
    }
    // 0 and 3 are the neighbours of the valid types 1 and 2. Only the return code is looked at;
    // the record is left unread.
    for (char bad : {0, 3}) {
        kivsoundbackend_deviceIdAndName record;
        expect(problems, "getDefaultDevice(type " + std::to_string(bad) + ")",
               m_Plugin.getDefaultDevice(nullptr, bad, &record), KIVSB_UNKNOWN_DEVICETYPE);
    }
    add("default-device record", problems, ids);
}

// Handed to the enumeration callback as its user pointer, one object per device type, and
// evaluated after enumDevices has returned.
struct EnumerationCheck {
    std::vector<std::string> ids;
    std::vector<std::string> problems;
};

// Calls the export directly with the raw handle, so that the records can be inspected as the
// plug-in wrote them, lengths and reserved bytes included.
void Checker::checkEnumeration(Backend& backend)
{
    std::vector<std::string> problems;
    std::string counts;
    for (char type : {DEVICE_TYPE_PLAYBACK, DEVICE_TYPE_CAPTURE}) {
        EnumerationCheck seen;
        // The enumeration callback only records: no export may be called from it.
        auto inspect = [](const kivsoundbackend_deviceIdAndName* record, void* user) {
            EnumerationCheck& check = *static_cast<EnumerationCheck*>(user);
            // The id is copied with a bound because its NUL may be missing, which is one of the
            // problems recordProblems reports.
            for (const std::string& problem : recordProblems(*record))
                check.problems.push_back(std::string(record->id, strnlen(record->id, sizeof record->id)) + ": " + problem);
            check.ids.emplace_back(record->id, strnlen(record->id, sizeof record->id));
        };
        const int rc = m_Plugin.enumDevices(backend.handle(), type, inspect, &seen);
        expect(problems, std::string("enumDevices(") + deviceTypeName(type) + ")", rc, 0);
        problems.insert(problems.end(), seen.problems.begin(), seen.problems.end());
        DeviceName fallback;
        // The default id stands for whatever device is the default and must not appear among the
        // listed ones. If no default can be had, the comparison is left out.
        if (backend.defaultDevice(type, fallback) == 0 &&
            std::find(seen.ids.begin(), seen.ids.end(), fallback.id) != seen.ids.end())
            problems.push_back("the default id " + fallback.id + " is listed");
        counts += (counts.empty() ? "" : ", ") + std::to_string(seen.ids.size()) + " " + deviceTypeName(type);
    }
    for (char bad : {0, 3}) {
        EnumerationCheck ignored;
        expect(problems, "enumDevices(type " + std::to_string(bad) + ")",
               m_Plugin.enumDevices(backend.handle(), bad, [](const kivsoundbackend_deviceIdAndName*, void*) {},
                                    &ignored),
               KIVSB_UNKNOWN_DEVICETYPE);
    }
    add("enumeration", problems, counts + " devices, well-formed records");
}

// Each call carries more than one wrong argument, so the code that comes back shows which test ran
// first. Type 0 with null out-pointers must give -5; if it gave -10, the pointers would have been
// looked at before the type.
void Checker::checkArgumentOrder(Backend& backend)
{
    std::vector<std::string> problems;
    void* handle = backend.handle();
    // These only supply valid addresses for the out-parameters; their values are not read.
    int32_t channels, bits, rate;
    uint32_t mask;
    Backend::DspLock lock(backend);
    // The device type comes first: -5 even with null out-pointers and an id that is not open.
    for (char bad : {0, 3}) {
        const std::string type = "type " + std::to_string(bad);
        expect(problems, "openDevice(" + type + ", null outs)",
               m_Plugin.openDevice(handle, bad, kNotOpenId, 1, nullptr, nullptr, nullptr, nullptr),
               KIVSB_UNKNOWN_DEVICETYPE);
        expect(problems, "startDevice(" + type + ")", m_Plugin.startDevice(handle, bad, kNotOpenId, 1),
               KIVSB_UNKNOWN_DEVICETYPE);
        expect(problems, "stopDevice(" + type + ")", m_Plugin.stopDevice(handle, bad, kNotOpenId, 1),
               KIVSB_UNKNOWN_DEVICETYPE);
        expect(problems, "closeDevice(" + type + ")", m_Plugin.closeDevice(handle, bad, kNotOpenId, 1),
               KIVSB_UNKNOWN_DEVICETYPE);
    }
    // Then the out-pointers: each one null gives -10 and opens nothing.
    for (int nullOne = 0; nullOne < 4; ++nullOne) {
        // Each round nulls one pointer, in the order channels, bits, rate, mask, and leaves the
        // other three valid, so a missing test for any single one shows.
        const int rc = m_Plugin.openDevice(handle, DEVICE_TYPE_PLAYBACK, kNotOpenId, 1,
                                           nullOne == 0 ? nullptr : &channels, nullOne == 1 ? nullptr : &bits,
                                           nullOne == 2 ? nullptr : &rate, nullOne == 3 ? nullptr : &mask);
        expect(problems, "openDevice(out-pointer " + std::to_string(nullOne + 1) + " null)", rc, KIVSB_INVALID_PARAM);
    }
    // Then the table: an id that is not open.
    for (char type : {DEVICE_TYPE_PLAYBACK, DEVICE_TYPE_CAPTURE}) {
        // For playback this also confirms that the refused opens above left no entry behind, since
        // startDevice would otherwise not answer DEVICE_NOT_OPEN.
        const std::string what = std::string("(") + deviceTypeName(type) + ", not open)";
        expect(problems, "startDevice" + what, m_Plugin.startDevice(handle, type, kNotOpenId, 1), KIVSB_DEVICE_NOT_OPEN);
        expect(problems, "stopDevice" + what, m_Plugin.stopDevice(handle, type, kNotOpenId, 1), KIVSB_DEVICE_NOT_OPEN);
        expect(problems, "closeDevice" + what, m_Plugin.closeDevice(handle, type, kNotOpenId, 1), KIVSB_DEVICE_NOT_OPEN);
    }
    uint32_t echoOwner;
    // The out-pointers are valid here, which leaves the unopened capture id as the reason for the
    // refusal.
    expect(problems, "associateAECDevice(capture not open)",
           m_Plugin.associateAECDevice(handle, kNotOpenId, nullptr, 1, &channels, &bits, &rate, &echoOwner),
           KIVSB_DEVICE_NOT_OPEN);
    add("argument checks", problems, "device type, out-pointers, table, in that order");
}

// Waits outside the DSP lock, reading the counters under it, until pred holds or time runs out.
template <typename Pred>
bool waitUnderLock(Backend& backend, Pred pred, milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it is evaluated at least once even with a
    // timeout of 0. The lock is released before each sleep; otherwise the callbacks that change
    // the counters could be held up.
    for (;;) {
        {
            Backend::DspLock lock(backend);
            if (pred())
                return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// Takes the default device of one direction through its whole life: open, refused calls, start,
// callbacks, stop, silence, close, reopen. Later steps rely on earlier ones having left the device
// in the expected state, so one fault can cause several problems in the result.
void Checker::checkDeviceLifecycle(Backend& backend, CheckAudio& audio, char type)
{
    const std::string name = std::string("open/start/stop/close ") + deviceTypeName(type);
    DeviceName device;
    if (backend.defaultDevice(type, device) != 0) {
        skip(name, "no default device");
        return;
    }
    const std::string& id = device.id;
    // The owner differs by direction, so a data record carrying the other direction's owner is
    // counted as wrong.
    const uint32_t owner = type == DEVICE_TYPE_PLAYBACK ? 0x51 : 0x52;
    std::vector<std::string> problems;
    Format format;
    // Lets the steps below serve both directions. The callbacks change the target, so it is read
    // under the lock.
    long* counter = type == DEVICE_TYPE_PLAYBACK ? &audio.plays : &audio.captures;
    {
        Backend::DspLock lock(backend);
        const int rc = backend.openDevice(lock, type, id, owner, format);
        if (rc != 0) {
            add(name, {"open " + id + ": " + m_Plugin.describe(rc)}, "");
            return;
        }
        // Deliberately wide limits: 2 channels, 16 bits, 48000 Hz with mask 3 passes. A value
        // outside them is noted and the check goes on with the device.
        if (format.bitsPerSample != 16 || format.channels < 1 || format.channels > 32 ||
            format.samplesPerSecond < 8000 || format.samplesPerSecond > 192000 || format.channelMask == 0)
            problems.push_back("implausible format " + std::to_string(format.channels) + " ch, " +
                               std::to_string(format.bitsPerSample) + " bit, " +
                               std::to_string(format.samplesPerSecond) + " Hz, mask " +
                               std::to_string(format.channelMask));
        // A separate object, so that the refused second open cannot disturb the format used for
        // playChannels and the final detail.
        Format again;
        expect(problems, "second open", backend.openDevice(lock, type, id, owner, again), KIVSB_DEVICE_ALREADY_OPEN);
        // The three refusals must also leave the device untouched: it has to be still open and
        // stopped for the start by the real owner below to give 0.
        expect(problems, "start with another owner", backend.startDevice(lock, type, id, owner + 1), OWNER_MISMATCH);
        expect(problems, "stop with another owner", backend.stopDevice(lock, type, id, owner + 1), OWNER_MISMATCH);
        expect(problems, "close with another owner", backend.closeDevice(lock, type, id, owner + 1), OWNER_MISMATCH);
        if (type == DEVICE_TYPE_PLAYBACK) {
            // Set before the start, because the first callback may come as soon as the device runs
            // and needs both values.
            audio.playChannels = format.channels;
            audio.playOwner = owner;
        } else {
            audio.captureOwner = owner;
        }
        *counter = 0;
        audio.wrongOwners = 0;
        expect(problems, "start", backend.startDevice(lock, type, id, owner), 0);
    }
    if (!waitUnderLock(backend, [&] { return *counter >= 3; }, kCallbackWait))
        problems.push_back("fewer than 3 data callbacks within 5 s of the start");
    long afterStop;
    {
        Backend::DspLock lock(backend);
        expect(problems, "stop", backend.stopDevice(lock, type, id, owner), 0);
        // Copied under the same lock as the stop, so any later difference is a callback that came
        // after it.
        afterStop = *counter;
    }
    // Gives a late callback time to show up before the counter is compared.
    std::this_thread::sleep_for(milliseconds(300));
    {
        Backend::DspLock lock(backend);
        if (*counter != afterStop)
            problems.push_back(std::to_string(*counter - afterStop) + " data callbacks after the stop returned");
        if (audio.wrongOwners)
            problems.push_back(std::to_string(audio.wrongOwners) + " data records with another owner");
        expect(problems, "close", backend.closeDevice(lock, type, id, owner), 0);
        // The second close must find no entry; opening and closing once more then shows that the
        // same id and owner can be used again.
        expect(problems, "second close", backend.closeDevice(lock, type, id, owner), KIVSB_DEVICE_NOT_OPEN);
        Format reopened;
        expect(problems, "open after close", backend.openDevice(lock, type, id, owner, reopened), 0);
        expect(problems, "close after reopen", backend.closeDevice(lock, type, id, owner), 0);
    }
    char detail[200];
    snprintf(detail, sizeof detail, "%s: %d ch, %d Hz, mask 0x%x; %ld callbacks; codes as expected", id.c_str(),
             format.channels, format.samplesPerSecond, format.channelMask, afterStop);
    add(name, problems, detail);
}

// Opens both default devices, associates them, clears the association and closes them, capture
// before playback. The lock is held from the first open to the last close, and neither device is
// started.
void Checker::checkEchoAssociation(Backend& backend)
{
    const std::string name = "echo association";
    DeviceName playback, capture;
    if (backend.defaultDevice(DEVICE_TYPE_PLAYBACK, playback) != 0 ||
        backend.defaultDevice(DEVICE_TYPE_CAPTURE, capture) != 0) {
        skip(name, "no default devices");
        return;
    }
    std::vector<std::string> problems;
    const uint32_t owner = 0x61;
    Format playFormat, captureFormat, echoFormat;
    uint32_t echoOwner = 0;
    std::string detail;
    Backend::DspLock lock(backend);
    int rc = backend.openDevice(lock, DEVICE_TYPE_PLAYBACK, playback.id, 0x60, playFormat);
    if (rc != 0) {
        // Nothing is open at this point, so returning is enough; a failed capture open below must
        // instead go on to the close of the playback device.
        add(name, {"open " + playback.id + ": " + m_Plugin.describe(rc)}, "");
        return;
    }
    rc = backend.openDevice(lock, DEVICE_TYPE_CAPTURE, capture.id, owner, captureFormat);
    if (rc == 0) {
        // owner + 1 is 0x62, which belongs to neither device. The refusal is tested before the
        // real association, so that none exists yet.
        expect(problems, "associate with another owner",
               backend.associateEcho(lock, capture.id, playback.id.c_str(), owner + 1, echoFormat, echoOwner),
               OWNER_MISMATCH);
        // A failure is recorded without leaving the method, so that both devices are still closed.
        rc = backend.associateEcho(lock, capture.id, playback.id.c_str(), owner, echoFormat, echoOwner);
        expect(problems, "associate", rc, 0);
        if (rc == 0 && (echoFormat.bitsPerSample != 16 || echoFormat.channels < 1))
            problems.push_back("implausible echo format " + std::to_string(echoFormat.channels) + " ch, " +
                               std::to_string(echoFormat.bitsPerSample) + " bit");
        expect(problems, "clear the association",
               backend.associateEcho(lock, capture.id, nullptr, owner, echoFormat, echoOwner), 0);
        expect(problems, "close capture", backend.closeDevice(lock, DEVICE_TYPE_CAPTURE, capture.id, owner), 0);
        detail = capture.id + " with the echo of " + playback.id + ": " + std::to_string(echoFormat.channels) +
                 " ch, " + std::to_string(echoFormat.samplesPerSecond) + " Hz";
    } else {
        problems.push_back("open " + capture.id + ": " + m_Plugin.describe(rc));
    }
    expect(problems, "close playback", backend.closeDevice(lock, DEVICE_TYPE_PLAYBACK, playback.id, 0x60), 0);
    add(name, problems, detail);
}

// Collects the device events among the queued notes.
void collectEvents(Backend& backend, std::vector<Note>& events)
{
    // Log lines in the same batch are dropped. Events are appended in arrival order, on which
    // pairProblems depends.
    for (Note& note : backend.takeNotes()) {
        if (note.kind == Note::Kind::Event)
            events.push_back(std::move(note));
    }
}

// Events must come in pairs: (2, id, type) then (4, id, 1); (4, id, 4) then (3, id, type).
std::vector<std::string> pairProblems(const std::vector<Note>& events)
{
    std::vector<std::string> problems;
    for (size_t i = 0; i < events.size(); ++i) {
        const Note& first = events[i];
        const Note* second = i + 1 < events.size() ? &events[i + 1] : nullptr;
        const bool added = first.event == DEVICE_EVENT_ADDED;
        const bool gone = first.event == DEVICE_EVENT_STATE && first.value == DEVICE_STATE_NOT_PRESENT;
        // Partners must be direct neighbours with the same id. Added A, added B, active A, active
        // B therefore gives four unpaired events, although each device has both halves.
        const bool ok = second && second->deviceId == first.deviceId &&
                        ((added && second->event == DEVICE_EVENT_STATE && second->value == DEVICE_STATE_ACTIVE) ||
                         (gone && second->event == DEVICE_EVENT_REMOVED));
        if (!ok) {
            problems.push_back("unpaired event (" + std::to_string(first.event) + ", " + first.deviceId + ", " +
                               std::to_string(first.value) + ")");
            // Only this event is passed over; the next may still begin a valid pair.
            continue;
        }
        // Skips the partner as well, so that it is not taken for the start of another pair.
        ++i;
    }
    return problems;
}

// Works in one of two ways. With hotplug allowed and PulseAudio as the backend it causes a device
// change itself and requires its events; otherwise it judges whatever events arrived during the
// earlier checks.
void Checker::checkEventPairs(Backend& backend)
{
    const std::string name = "event pairs";
    collectEvents(backend, m_Events);
    const bool canCause = m_Hotplug && m_Identity && strcmp(m_Identity->name, "PulseAudio") == 0;
    if (!canCause) {
        std::vector<std::string> problems = pairProblems(m_Events);
        // Without events nothing was tested, so the result is a skip and not a pass.
        if (m_Events.empty() && problems.empty()) {
            skip(name, m_Hotplug ? "no device change happened, and this tool cannot cause one for this backend"
                                 : "no device change happened (--no-hotplug)");
            return;
        }
        add(name, problems, std::to_string(m_Events.size()) + " events, all in pairs");
        return;
    }

    // A null sink of our own, loaded and unloaded through the server's command-line client.
    const std::string sink = "kivhost_check_" + std::to_string(getpid());
    // The sink's name contains the process id, which keeps parallel runs apart, and is expected
    // back as the deviceId of the events.
    const ProgramResult loaded = runProgram({"pactl", "load-module", "module-null-sink", "sink_name=" + sink});
    if (!loaded.started || loaded.exitCode != 0) {
        skip(name, loaded.started ? "pactl could not load a null sink" : "pactl not found");
        return;
    }
    // pactl prints the index of the new module, which is needed to unload it: "27\n" becomes "27".
    // Output without a line end is kept whole.
    const std::string module = loaded.output.substr(0, loaded.output.find_first_of("\r\n"));
    auto count = [&](int event, int value) {
        return std::count_if(m_Events.begin(), m_Events.end(), [&](const Note& note) {
            return note.deviceId == sink && note.event == event && note.value == value;
        });
    };
    // Returns at once if the event has already been collected. What arrives meanwhile goes into
    // m_Events, so that other devices' events still reach the pair check.
    auto waitFor = [&](int event, int value) {
        const auto end = std::chrono::steady_clock::now() + kEventWait;
        while (count(event, value) == 0 && std::chrono::steady_clock::now() < end) {
            backend.waitForNotes(milliseconds(100));
            collectEvents(backend, m_Events);
        }
        return count(event, value) > 0;
    };
    std::vector<std::string> problems;
    // The active state is the second half of an added pair, so waiting for it avoids removing the
    // sink between the two halves.
    if (!waitFor(DEVICE_EVENT_STATE, DEVICE_STATE_ACTIVE))
        problems.push_back("no events within 10 s of adding sink " + sink);
    // Done even if no event was seen, so that the sink does not stay behind in the server.
    runProgram({"pactl", "unload-module", module});
    // In a removal the value holds the device type. It is the last event of its pair, so the
    // not-present state should have come before it.
    if (!waitFor(DEVICE_EVENT_REMOVED, DEVICE_TYPE_PLAYBACK))
        problems.push_back("no removal within 10 s of removing sink " + sink);
    std::this_thread::sleep_for(milliseconds(300));  // late strays would break the pairs
    collectEvents(backend, m_Events);
    // Covers all events since initialization, not only those of the added sink.
    std::vector<std::string> pairs = pairProblems(m_Events);
    problems.insert(problems.end(), pairs.begin(), pairs.end());
    add(name, problems, "a null sink added and removed: " + std::to_string(m_Events.size()) + " events, all in pairs");
}

std::vector<CheckResult> Checker::run()
{
    checkExports();
    // Without a loaded library there is nothing to call, so the export result is the only one
    // returned.
    if (!m_Plugin.loaded())
        return m_Results;
    checkInfo();
    checkStaticAnswers();
    checkErrorNames();
    checkDefaultDevices();

    // Declared before the backend, which refers to it, and so destroyed after it.
    CheckAudio audio;
    Backend backend(m_Plugin, audio);
    const int rc = backend.initialize();
    std::vector<std::string> problems;
    if (rc != 0)
        problems.push_back(m_Plugin.describe(rc));
    else if (!backend.handle())
        problems.push_back("0 with a null handle");
    // As a host does before its first device operation: the devices checked below must not
    // fail only because a background connection to the server is not up yet.
    std::vector<DeviceName> ignored;
    if (problems.empty()) {
        const int listed = backend.enumDevicesOnceConnected(DEVICE_TYPE_PLAYBACK, ignored, kConnectWait);
        if (listed != 0)
            problems.push_back("first enumeration: " + m_Plugin.describe(listed) + " after " +
                               std::to_string(kConnectWait.count() / 1000) + " s");
    }
    add("initialize", problems, "a backend object that lists its devices");
    // This asks the backend, not the problem list: if only the first enumeration failed, the
    // result is a fail but the device checks still run.
    if (!backend.initialized())
        return m_Results;

    checkEnumeration(backend);
    checkArgumentOrder(backend);
    checkDeviceLifecycle(backend, audio, DEVICE_TYPE_PLAYBACK);
    checkDeviceLifecycle(backend, audio, DEVICE_TYPE_CAPTURE);
    // Opens the same default devices as the two lifecycle checks, so it depends on those having
    // closed them; otherwise the open would answer DEVICE_ALREADY_OPEN.
    checkEchoAssociation(backend);
    // Runs last, so that device changes during the earlier checks are judged too, and before
    // finalize, because it still waits for new notes.
    checkEventPairs(backend);
    backend.finalize();
    return m_Results;
}

}  // namespace

// The Checker lives only for this call; the results are returned by value, so nothing in them
// refers to it.
std::vector<CheckResult> runContract(Plugin& plugin, bool hotplug)
{
    return Checker(plugin, hotplug).run();
}

}  // namespace kivhost
