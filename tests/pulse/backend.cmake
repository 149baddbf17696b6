# The pulse backend object, its DSP lock with deferred requests, the stream contexts and the
# data callbacks, all against a private server; the capture rings as pure logic.
kiv_add_test(pulse_capture_rings_test SOURCES capture_rings_test.cpp LIBS pa_impl NO_RIG)
kiv_add_test(pulse_backend_test SOURCES backend_test.cpp SERVERS pulseaudio pipewire)

# Starts its own bus and PulseAudio server after initialize, so it runs outside the rig (and
# only against PulseAudio: the PipeWire rig has no bus to start it on).
kiv_add_test(pulse_late_server_test SOURCES late_server_test.cpp NO_RIG TIMEOUT 120)
target_compile_definitions(pulse_late_server_test PRIVATE KIV_RIG_HOME="${CMAKE_SOURCE_DIR}/tests/rig")
kiv_add_test(pulse_streams_test SOURCES streams_test.cpp LIBS pa_impl SERVERS pulseaudio pipewire)
kiv_add_test(pulse_dsp_lock_test SOURCES dsp_lock_test.cpp LIBS pa_impl SERVERS pulseaudio pipewire)
kiv_add_test(pulse_server_loss_test SOURCES server_loss_test.cpp SERVERS pulseaudio pipewire)
# A burst of fifty connections at once.
kiv_add_test(pulse_many_objects_test SOURCES many_objects_test.cpp SERVERS pulseaudio pipewire)
# Start and stop against a frozen server and, on PipeWire, without its session manager.
kiv_add_test(pulse_bounded_wait_test SOURCES bounded_wait_test.cpp SERVERS pulseaudio pipewire)
# Stream-fault notes in the host's log, limited per stream and kind.
kiv_add_test(pulse_fault_notes_test SOURCES fault_notes_test.cpp SERVERS pulseaudio pipewire)
