# The ALSA plug-in on the rig's test card (tests/card): card pacing, both access modes, real
# xruns from lateness, requested suspends and unplugs. The shim is linked in for its fault
# rules and the card's busy resumes.
kiv_add_test(alsa_card_streaming_test SOURCES card_streaming_test.cpp TIMEOUT 240)
kiv_link_fakealsa(alsa_card_streaming_test)

# Recovery on the test card, from real lateness (the DSP lock held past the buffer; kivhost
# stopped with SIGSTOP) and from the card's requested xruns, suspends and unplugs.
kiv_add_test(alsa_card_recovery_test SOURCES card_recovery_test.cpp TIMEOUT 240)
kiv_link_fakealsa(alsa_card_recovery_test)
target_compile_definitions(alsa_card_recovery_test PRIVATE KIVHOST="$<TARGET_FILE:kivhost>")
add_dependencies(alsa_card_recovery_test kivhost)
foreach(test alsa_card_streaming_test alsa_card_recovery_test)
  target_include_directories(${test} PRIVATE ${CMAKE_SOURCE_DIR}/tests/card)
endforeach()
