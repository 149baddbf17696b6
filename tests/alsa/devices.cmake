# Devices and streaming of alsa_backend.

# Pure logic on the internal library: the echo ring, device ids and the surround reorder.
kiv_add_test(alsa_echo_buffer_test SOURCES echo_buffer_test.cpp LIBS alsa_impl NO_RIG)
kiv_add_test(alsa_surround_test SOURCES surround_test.cpp LIBS alsa_impl NO_RIG)
