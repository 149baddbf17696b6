# The ALSA plug-in on the rig's test card (tests/card): card pacing, both access modes, real
# xruns from lateness, requested suspends and unplugs. The shim is linked in for its fault
# rules and the card's busy resumes.
kiv_add_test(alsa_card_streaming_test SOURCES card_streaming_test.cpp TIMEOUT 240)
kiv_link_fakealsa(alsa_card_streaming_test)
