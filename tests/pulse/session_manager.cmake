# PipeWire only: its session manager killed under running streams.
kiv_add_test(pulse_session_manager_loss_test SOURCES session_manager_loss_test.cpp TIMEOUT 300 SERVERS pipewire)
