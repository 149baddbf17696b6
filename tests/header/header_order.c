/* The interface header beside <syslog.h>, in the order KIV_SYSLOG_FIRST picks: both orders
 * must compile and give every name the same value. Built as C and (header_order.cpp) as C++. */
#ifdef KIV_SYSLOG_FIRST
#include <syslog.h>
#include "kivsoundbackend.h"
#else
#include "kivsoundbackend.h"
#include <syslog.h>
#endif

#ifdef __cplusplus
#define CHECK(expression) static_assert(expression, #expression)
#else
#define CHECK(expression) _Static_assert(expression, #expression)
#endif

/* The interface's own levels, through the names that never clash. */
CHECK(KIVSB_LOG_CRITICAL == 0);
CHECK(KIVSB_LOG_ERROR == 1);
CHECK(KIVSB_LOG_WARNING == 2);
CHECK(KIVSB_LOG_INFO == 3);
CHECK(LOG_CRITICAL == 0);
CHECK(LOG_ERROR == 1);
/* The clashing names are syslog's in either order, and syslog's other levels are untouched. */
CHECK(LOG_WARNING == 4);
CHECK(LOG_INFO == 6);
CHECK(LOG_ERR == 3);
CHECK(LOG_DEBUG == 7);
/* Every other constant, prefixed and as the interface names it. */
CHECK(KIVSB_DEVICE_TYPE_PLAYBACK == 1 && DEVICE_TYPE_PLAYBACK == 1);
CHECK(KIVSB_DEVICE_TYPE_CAPTURE == 2 && DEVICE_TYPE_CAPTURE == 2);
CHECK(KIVSB_DEVICE_EVENT_ADDED == 2 && DEVICE_EVENT_ADDED == 2);
CHECK(KIVSB_DEVICE_EVENT_REMOVED == 3 && DEVICE_EVENT_REMOVED == 3);
CHECK(KIVSB_DEVICE_EVENT_STATE == 4 && DEVICE_EVENT_STATE == 4);
CHECK(KIVSB_DEVICE_STATE_ACTIVE == 1 && DEVICE_STATE_ACTIVE == 1);
CHECK(KIVSB_DEVICE_STATE_NOT_PRESENT == 4 && DEVICE_STATE_NOT_PRESENT == 4);
CHECK(KIVSB_OWNER_MISMATCH == -144 && OWNER_MISMATCH == -144);
CHECK(KIVSB_SPEAKER_FRONT_LEFT == 0x1u && SPEAKER_FRONT_LEFT == 0x1u);
CHECK(KIVSB_SPEAKER_MONO == 0x40000000u && SPEAKER_MONO == 0x40000000u);
CHECK(KIVSB_MAX_TEXT == 247 && KIVSOUNDBACKEND_MAX_TEXT == 247);

int main(void)
{
    /* syslog's functions still declared as syslog.h has them. */
    void (*log_function)(int, const char*, ...) = syslog;
    return log_function ? 0 : 1;
}
