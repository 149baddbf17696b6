/* The plug-in interface shared by every sound backend and the host that loads it.
 * C-compatible; the same declarations hold for the 32-bit and the 64-bit x86 build. */
#ifndef KIVSOUNDBACKEND_H
#define KIVSOUNDBACKEND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KIVSOUNDBACKEND_EXPORT __attribute__((visibility("default")))
#else
#define KIVSOUNDBACKEND_EXPORT
#endif

/* Every constant has a KIVSB_ name, safe beside any system header. The unprefixed names of
 * the interface follow each group; a host that also includes <syslog.h> uses the KIVSB_ log
 * levels (see below). */

/* Device types (the deviceType argument, a signed char). */
enum {
    KIVSB_DEVICE_TYPE_PLAYBACK = 1,
    KIVSB_DEVICE_TYPE_CAPTURE = 2
};
enum {
    DEVICE_TYPE_PLAYBACK = KIVSB_DEVICE_TYPE_PLAYBACK,
    DEVICE_TYPE_CAPTURE = KIVSB_DEVICE_TYPE_CAPTURE
};

/* Device events (the event argument of deviceEventCallback). */
enum {
    KIVSB_DEVICE_EVENT_ADDED = 2,
    KIVSB_DEVICE_EVENT_REMOVED = 3,
    KIVSB_DEVICE_EVENT_STATE = 4
};
enum {
    DEVICE_EVENT_ADDED = KIVSB_DEVICE_EVENT_ADDED,
    DEVICE_EVENT_REMOVED = KIVSB_DEVICE_EVENT_REMOVED,
    DEVICE_EVENT_STATE = KIVSB_DEVICE_EVENT_STATE
};

/* Device states (the value of a DEVICE_EVENT_STATE event). */
enum {
    KIVSB_DEVICE_STATE_ACTIVE = 1,
    KIVSB_DEVICE_STATE_NOT_PRESENT = 4
};
enum {
    DEVICE_STATE_ACTIVE = KIVSB_DEVICE_STATE_ACTIVE,
    DEVICE_STATE_NOT_PRESENT = KIVSB_DEVICE_STATE_NOT_PRESENT
};

/* Log levels (the level argument of logCallback). <syslog.h> defines LOG_WARNING (4) and
 * LOG_INFO (6) as macros for its own, different levels. In a file that includes both headers
 * those two unprefixed names are syslog's, whichever header comes first (a macro defined later
 * wins, and one defined earlier suppresses ours); compare the level with KIVSB_LOG_WARNING and
 * KIVSB_LOG_INFO there. LOG_CRITICAL and LOG_ERROR do not clash. */
enum {
    KIVSB_LOG_CRITICAL = 0,
    KIVSB_LOG_ERROR = 1,
    KIVSB_LOG_WARNING = 2,
    KIVSB_LOG_INFO = 3
};
#ifndef LOG_CRITICAL
enum { LOG_CRITICAL = KIVSB_LOG_CRITICAL };
#endif
#ifndef LOG_ERROR
enum { LOG_ERROR = KIVSB_LOG_ERROR };
#endif
#ifndef LOG_WARNING
enum { LOG_WARNING = KIVSB_LOG_WARNING };
#endif
#ifndef LOG_INFO
enum { LOG_INFO = KIVSB_LOG_INFO };
#endif

/* Result codes of the exports. The prefix keeps generic words such as START out of the
 * host's namespace; the names that getErrorString reports are in error_names.cpp. */
enum {
    KIVSB_OK = 0,
    KIVSB_OS_ERROR = -1,
    KIVSB_NOTSUPPORTED = -4,
    KIVSB_UNKNOWN_DEVICETYPE = -5,
    KIVSB_INIT_PA_IMPL = -6,
    KIVSB_INIT_ALSA_IMPL = -7,
    KIVSB_INVALID_PARAM = -10,
    KIVSB_NOT_IMPLEMENTED = -100,
    KIVSB_NOT_CONNECTED = -101,
    KIVSB_PA_ERROR = -103,
    KIVSB_NOT_INITIALIZED_YET = -119,
    KIVSB_DEVICE_ALREADY_OPEN = -120,
    KIVSB_DEVICE_NOT_OPEN = -121,
    KIVSB_GETTING_DEVICE = -124,
    KIVSB_DEVICE_INITIALIZE = -125,
    KIVSB_START = -130,
    KIVSB_ALREADY_STARTED = -131,
    KIVSB_NOT_STARTED = -132,
    KIVSB_STOP = -135,
    KIVSB_ALREADY_STOPPED = -136,
    KIVSB_OWNER_MISMATCH = -144, /* deliberately has no name: getErrorString says "unknown error" */
    KIVSB_ECHO_DEV_NOT_OPEN = -145,
    KIVSB_ALSA = -200
};
enum { OWNER_MISMATCH = KIVSB_OWNER_MISMATCH };

/* Channel-mask bits: the speaker positions of the WAVE_FORMAT_EXTENSIBLE channel mask,
 * plus one bit of our own for mono. */
#define KIVSB_SPEAKER_FRONT_LEFT            0x1u
#define KIVSB_SPEAKER_FRONT_RIGHT           0x2u
#define KIVSB_SPEAKER_FRONT_CENTER          0x4u
#define KIVSB_SPEAKER_LOW_FREQUENCY         0x8u
#define KIVSB_SPEAKER_BACK_LEFT             0x10u
#define KIVSB_SPEAKER_BACK_RIGHT            0x20u
#define KIVSB_SPEAKER_FRONT_LEFT_OF_CENTER  0x40u
#define KIVSB_SPEAKER_FRONT_RIGHT_OF_CENTER 0x80u
#define KIVSB_SPEAKER_BACK_CENTER           0x100u
#define KIVSB_SPEAKER_SIDE_LEFT             0x200u
#define KIVSB_SPEAKER_SIDE_RIGHT            0x400u
#define KIVSB_SPEAKER_TOP_CENTER            0x800u
#define KIVSB_SPEAKER_TOP_FRONT_LEFT        0x1000u
#define KIVSB_SPEAKER_TOP_FRONT_CENTER      0x2000u
#define KIVSB_SPEAKER_TOP_FRONT_RIGHT       0x4000u
#define KIVSB_SPEAKER_TOP_BACK_LEFT         0x8000u
#define KIVSB_SPEAKER_TOP_BACK_CENTER       0x10000u
#define KIVSB_SPEAKER_TOP_BACK_RIGHT        0x20000u
#define KIVSB_SPEAKER_MONO                  0x40000000u
#ifndef SPEAKER_FRONT_LEFT
#define SPEAKER_FRONT_LEFT            KIVSB_SPEAKER_FRONT_LEFT
#define SPEAKER_FRONT_RIGHT           KIVSB_SPEAKER_FRONT_RIGHT
#define SPEAKER_FRONT_CENTER          KIVSB_SPEAKER_FRONT_CENTER
#define SPEAKER_LOW_FREQUENCY         KIVSB_SPEAKER_LOW_FREQUENCY
#define SPEAKER_BACK_LEFT             KIVSB_SPEAKER_BACK_LEFT
#define SPEAKER_BACK_RIGHT            KIVSB_SPEAKER_BACK_RIGHT
#define SPEAKER_FRONT_LEFT_OF_CENTER  KIVSB_SPEAKER_FRONT_LEFT_OF_CENTER
#define SPEAKER_FRONT_RIGHT_OF_CENTER KIVSB_SPEAKER_FRONT_RIGHT_OF_CENTER
#define SPEAKER_BACK_CENTER           KIVSB_SPEAKER_BACK_CENTER
#define SPEAKER_SIDE_LEFT             KIVSB_SPEAKER_SIDE_LEFT
#define SPEAKER_SIDE_RIGHT            KIVSB_SPEAKER_SIDE_RIGHT
#define SPEAKER_TOP_CENTER            KIVSB_SPEAKER_TOP_CENTER
#define SPEAKER_TOP_FRONT_LEFT        KIVSB_SPEAKER_TOP_FRONT_LEFT
#define SPEAKER_TOP_FRONT_CENTER      KIVSB_SPEAKER_TOP_FRONT_CENTER
#define SPEAKER_TOP_FRONT_RIGHT       KIVSB_SPEAKER_TOP_FRONT_RIGHT
#define SPEAKER_TOP_BACK_LEFT         KIVSB_SPEAKER_TOP_BACK_LEFT
#define SPEAKER_TOP_BACK_CENTER       KIVSB_SPEAKER_TOP_BACK_CENTER
#define SPEAKER_TOP_BACK_RIGHT        KIVSB_SPEAKER_TOP_BACK_RIGHT
#define SPEAKER_MONO                  KIVSB_SPEAKER_MONO
#endif

#define KIVSB_MAX_TEXT 247 /* longest id or name in a kivsoundbackend_deviceIdAndName */
#define KIVSOUNDBACKEND_MAX_TEXT KIVSB_MAX_TEXT

typedef struct kivsoundbackend_playbackParams {
    int32_t owner;
    uint8_t starting;
    int16_t* samples;
    int32_t sampleCount;
} kivsoundbackend_playbackParams;

typedef struct kivsoundbackend_captureParams {
    int32_t owner;
    int16_t* samples;
    int32_t sampleCount;
} kivsoundbackend_captureParams;

/* Fixed 504-byte layout on every architecture. */
typedef struct kivsoundbackend_deviceIdAndName {
    uint8_t idLength;
    uint8_t nameLength;
    uint8_t reserved[6];
    char id[248];
    char name[248];
} kivsoundbackend_deviceIdAndName;

typedef struct kivsoundbackend_info {
    int32_t revision;
    const char* name;
    int32_t rank;
    uint8_t flagA;
    uint8_t flagB;
} kivsoundbackend_info;

typedef void (*kivsoundbackend_deviceEventCallback)(void* userContext, int32_t event,
                                                    const char* deviceId, int32_t value);
typedef int32_t (*kivsoundbackend_playbackCallback)(void* userContext, const char* deviceId,
                                                    kivsoundbackend_playbackParams* params);
typedef void (*kivsoundbackend_captureCallback)(void* userContext, const char* deviceId,
                                                const kivsoundbackend_captureParams* captured,
                                                const kivsoundbackend_captureParams* echo);
typedef void (*kivsoundbackend_logCallback)(void* userContext, const char* deviceId,
                                            const char* message, int32_t level);
typedef void (*kivsoundbackend_enumCallback)(const kivsoundbackend_deviceIdAndName* device,
                                             void* userData);

typedef struct kivsoundbackend_globalCallbacks {
    void* userContext;
    kivsoundbackend_deviceEventCallback deviceEventCallback;
    kivsoundbackend_playbackCallback playbackCallback;
    kivsoundbackend_captureCallback captureCallback;
    kivsoundbackend_logCallback logCallback; /* may be null: nothing is logged then */
} kivsoundbackend_globalCallbacks;

/* The fifteen exports by their names without the kivsoundbackend_ prefix, in the order a host
 * meets them: X(isSupported) ... X(enumDevices). The one list of them: the plug-ins' version
 * script, the hosts' dlsym tables and the export checks are all made from it. */
#define KIVSOUNDBACKEND_FOR_EACH_EXPORT(X)                                                            \
    X(isSupported) X(getInfo) X(waitForClosedDevices) X(getErrorString) X(initialize) X(finalize)     \
    X(lockDSP) X(unlockDSP) X(openDevice) X(startDevice) X(stopDevice) X(closeDevice)                 \
    X(associateAECDevice) X(getDefaultDevice) X(enumDevices)

/* The fifteen exports. */
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_isSupported(void);
KIVSOUNDBACKEND_EXPORT const kivsoundbackend_info* kivsoundbackend_getInfo(void);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_waitForClosedDevices(void);
/* Stores the static name of error in *result; returns the same pointer for convenience. */
KIVSOUNDBACKEND_EXPORT const char* kivsoundbackend_getErrorString(int error, const char** result);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_initialize(void** handle,
                                                      const kivsoundbackend_globalCallbacks* callbacks);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_finalize(void* handle);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_lockDSP(void* handle);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_unlockDSP(void* handle);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_openDevice(void* handle, char deviceType, const char* deviceId,
                                                      uint32_t owner, int32_t* channels,
                                                      int32_t* bitsPerSample, int32_t* samplesPerSecond,
                                                      uint32_t* channelMask);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_startDevice(void* handle, char deviceType, const char* deviceId,
                                                       uint32_t owner);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_stopDevice(void* handle, char deviceType, const char* deviceId,
                                                      uint32_t owner);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_closeDevice(void* handle, char deviceType, const char* deviceId,
                                                       uint32_t owner);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_associateAECDevice(void* handle, const char* captureDeviceId,
                                                              const char* playbackDeviceId, uint32_t owner,
                                                              int32_t* channels, int32_t* bitsPerSample,
                                                              int32_t* samplesPerSecond, uint32_t* echoOwner);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_getDefaultDevice(void* handle, char deviceType,
                                                            kivsoundbackend_deviceIdAndName* result);
KIVSOUNDBACKEND_EXPORT int kivsoundbackend_enumDevices(void* handle, char deviceType,
                                                       kivsoundbackend_enumCallback callback, void* userData);

/* Function-pointer types of the exports, for hosts that resolve them with dlsym. */
typedef int (*kivsoundbackend_isSupported_fn)(void);
typedef const kivsoundbackend_info* (*kivsoundbackend_getInfo_fn)(void);
typedef int (*kivsoundbackend_waitForClosedDevices_fn)(void);
typedef const char* (*kivsoundbackend_getErrorString_fn)(int, const char**);
typedef int (*kivsoundbackend_initialize_fn)(void**, const kivsoundbackend_globalCallbacks*);
typedef int (*kivsoundbackend_finalize_fn)(void*);
typedef int (*kivsoundbackend_lockDSP_fn)(void*);
typedef int (*kivsoundbackend_unlockDSP_fn)(void*);
typedef int (*kivsoundbackend_openDevice_fn)(void*, char, const char*, uint32_t, int32_t*, int32_t*, int32_t*,
                                             uint32_t*);
typedef int (*kivsoundbackend_startDevice_fn)(void*, char, const char*, uint32_t);
typedef int (*kivsoundbackend_stopDevice_fn)(void*, char, const char*, uint32_t);
typedef int (*kivsoundbackend_closeDevice_fn)(void*, char, const char*, uint32_t);
typedef int (*kivsoundbackend_associateAECDevice_fn)(void*, const char*, const char*, uint32_t, int32_t*,
                                                     int32_t*, int32_t*, uint32_t*);
typedef int (*kivsoundbackend_getDefaultDevice_fn)(void*, char, kivsoundbackend_deviceIdAndName*);
typedef int (*kivsoundbackend_enumDevices_fn)(void*, char, kivsoundbackend_enumCallback, void*);

/* Layout checks: the host is built against these same declarations on both architectures. */
#ifdef __cplusplus
#define KIVSOUNDBACKEND_STATIC_ASSERT static_assert
#else
#define KIVSOUNDBACKEND_STATIC_ASSERT _Static_assert
#endif
KIVSOUNDBACKEND_STATIC_ASSERT(sizeof(kivsoundbackend_deviceIdAndName) == 504, "deviceIdAndName size");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_deviceIdAndName, idLength) == 0, "idLength");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_deviceIdAndName, nameLength) == 1, "nameLength");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_deviceIdAndName, reserved) == 2, "reserved");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_deviceIdAndName, id) == 8, "id");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_deviceIdAndName, name) == 256, "name");
KIVSOUNDBACKEND_STATIC_ASSERT(sizeof(kivsoundbackend_globalCallbacks) == 5 * sizeof(void*), "five slots");
/* Natural alignment: the pointer after owner and starting lands on 8 on both architectures. */
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_playbackParams, starting) == 4, "starting");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_playbackParams, samples) == 8, "playback samples");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_playbackParams, sampleCount) == 8 + sizeof(void*),
                              "playback sampleCount");
KIVSOUNDBACKEND_STATIC_ASSERT(sizeof(kivsoundbackend_playbackParams) == 8 + 2 * sizeof(void*), "playbackParams size");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_captureParams, samples) == sizeof(void*),
                              "capture samples");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_captureParams, sampleCount) == 2 * sizeof(void*),
                              "capture sampleCount");
KIVSOUNDBACKEND_STATIC_ASSERT(sizeof(kivsoundbackend_captureParams) == 3 * sizeof(void*), "captureParams size");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_info, name) == sizeof(void*), "info name");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_info, rank) == 2 * sizeof(void*), "info rank");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_info, flagA) == 2 * sizeof(void*) + 4, "flagA");
KIVSOUNDBACKEND_STATIC_ASSERT(__builtin_offsetof(kivsoundbackend_info, flagB) == 2 * sizeof(void*) + 5, "flagB");

#ifdef __cplusplus
}
#endif

#endif
