# Discovery and hot-plug through the dlopened plug-in; the fake cards come from the libasound
# shim linked into the test binary.
kiv_add_test(alsa_discovery_test SOURCES discovery_test.cpp TIMEOUT 120)
kiv_link_fakealsa(alsa_discovery_test)

# The enumeration record on the internal library, for ids no discovery can produce.
kiv_add_test(alsa_device_record_test SOURCES device_record_test.cpp LIBS alsa_impl NO_RIG TIMEOUT 60)
