# The echo ring as pure logic; the echo stream and the association against each of the rig's
# servers.
kiv_add_test(pulse_echo_ring_test SOURCES echo_ring_test.cpp LIBS pa_impl NO_RIG)
kiv_add_test(pulse_echo_test SOURCES echo_test.cpp LIBS pa_impl TIMEOUT 600 SERVERS pulseaudio pipewire)
# The pairing of captured and echo frames against a model of the room's time line. Its 260
# sequences of 20 s each run the echo watch's searches: 3.5 min on one core under TSan, beyond
# the default time-out on two cores shared with the other tests.
kiv_add_test(pulse_echo_pairing_test SOURCES echo_pairing_test.cpp LIBS pa_impl NO_RIG TIMEOUT 900)
# The lead of the echo reference through stalls and underflows, measured by cross-correlation.
kiv_add_test(pulse_echo_lead_test SOURCES echo_lead_test.cpp LIBS pa_impl TIMEOUT 300 SERVERS pulseaudio pipewire)
