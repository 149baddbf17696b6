# Devices and streaming of alsa_backend.

# Pure logic on the internal library: the echo ring, device ids and the surround reorder.
kiv_add_test(alsa_echo_buffer_test SOURCES echo_buffer_test.cpp LIBS alsa_impl NO_RIG)
kiv_add_test(alsa_surround_test SOURCES surround_test.cpp LIBS alsa_impl NO_RIG)

# Real PCMs of the rig through the dlopened plug-in; the shims (linked in) inject the faults
# that the rig's PCMs and the machine cannot produce.
kiv_add_test(alsa_devices_test SOURCES devices_test.cpp ../shim/fail_pthread_create.c TIMEOUT 120)
kiv_link_fakealsa(alsa_devices_test)

# The PipeWire rig makes plughw:1,D and "default" PipeWire's own ALSA PCM, the one a desktop's
# ALSA clients get.
set(KIV_ALSA_SERVERS SERVERS pulseaudio pipewire)

# Device threads streaming through the rig's PCMs.
kiv_add_test(alsa_streaming_test SOURCES streaming_test.cpp TIMEOUT 240 ${KIV_ALSA_SERVERS})
kiv_link_fakealsa(alsa_streaming_test)
# The callback contract's breach ends the process: on a null PCM, so one server will do.
kiv_add_test(alsa_streaming_death_test SOURCES streaming_death_test.cpp TIMEOUT 120)

# Recovery from injected PCM faults.
kiv_add_test(alsa_recovery_test SOURCES recovery_test.cpp TIMEOUT 240)
kiv_link_fakealsa(alsa_recovery_test)

# The echo reference on the rig's duplex pulse PCMs, on both servers: lockstep blocks and a
# positive, steady lead across a forced capture overrun.
kiv_add_test(alsa_echo_live_test SOURCES echo_live_test.cpp TIMEOUT 120 ${KIV_ALSA_SERVERS})

# Bounds under a frozen server and PCMs that never move a frame; the threads' cost on paced PCMs.
kiv_add_test(alsa_stop_bounds_test SOURCES stop_bounds_test.cpp TIMEOUT 240 ${KIV_ALSA_SERVERS})
kiv_link_fakealsa(alsa_stop_bounds_test)
