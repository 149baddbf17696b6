# The device list on the internal library, against each of the rig's servers; the record logic
# alone.
kiv_add_test(pulse_device_list_record_test SOURCES device_list_record_test.cpp LIBS pa_impl NO_RIG)
kiv_add_test(pulse_device_list_test SOURCES device_list_test.cpp LIBS pa_impl TIMEOUT 600 SERVERS pulseaudio pipewire)
kiv_add_test(pulse_device_list_lock_order_test SOURCES device_list_lock_order_test.cpp LIBS pa_impl TIMEOUT 600 SERVERS pulseaudio pipewire)
kiv_add_test(pulse_device_list_dead_server_test SOURCES device_list_dead_server_test.cpp LIBS pa_impl SERVERS pulseaudio pipewire)
# Through the dlopened plug-in, as a host sees it.
kiv_add_test(pulse_device_list_plugin_test SOURCES device_list_plugin_test.cpp LIBS pa_impl TIMEOUT 600 SERVERS pulseaudio pipewire)
