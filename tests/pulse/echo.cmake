# The echo ring as pure logic; the echo stream and the association against each of the rig's
# servers.
kiv_add_test(pulse_echo_ring_test SOURCES echo_ring_test.cpp LIBS pa_impl NO_RIG)
kiv_add_test(pulse_echo_test SOURCES echo_test.cpp LIBS pa_impl TIMEOUT 600 SERVERS pulseaudio pipewire)
