# The pulse backend object, its DSP lock with deferred requests, the stream contexts and the
# data callbacks, all against a private server; the capture rings as pure logic.
kiv_add_test(pulse_capture_rings_test SOURCES capture_rings_test.cpp LIBS pa_impl NO_RIG)
kiv_add_test(pulse_backend_test SOURCES backend_test.cpp)
