# What a host or a distribution takes from this project: the header with its pkg-config file and
# CMake package (component dev), the plug-ins (backends), kivhost (kivhost); and the Debian
# packages CPack builds from these three components (scripts/package builds them for both
# architectures).
include(CMakePackageConfigHelpers)

set(KIV_PACKAGE_CONTACT "Kivora sound maintainers <maintainers@users.noreply.c-seed-8b6f4887.example>")
# The date of the version above in the Debian changelog; a fixed date keeps packages reproducible.
set(KIV_RELEASE_DATE "Fri, 25 Dec 2026 00:00:00 +0000")

# --- pkg-config and CMake package: the header is all there is to link, so both are
# architecture-independent and live under share/, once for amd64 and i386 alike.
set(KIV_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_DATADIR}/cmake/KivSound")
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/kivsoundbackend.pc.in
               ${CMAKE_BINARY_DIR}/package/kivsoundbackend.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/kivsoundbackend.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig
        COMPONENT dev)

install(EXPORT KivSoundTargets NAMESPACE KivSound:: DESTINATION ${KIV_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/KivSoundConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/KivSoundConfig.cmake
                              INSTALL_DESTINATION ${KIV_CMAKE_PACKAGE_DIR})
# The fifteen exports and the records keep their promise within one major version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/KivSoundConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/package/KivSoundConfig.cmake ${CMAKE_BINARY_DIR}/package/KivSoundConfigVersion.cmake
        DESTINATION ${KIV_CMAKE_PACKAGE_DIR} COMPONENT dev)

# --- documentation of each package: copyright, the Debian changelog, the project's CHANGELOG.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/changelog.Debian.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
kiv_gzip(${CMAKE_BINARY_DIR}/package/changelog ${CMAKE_BINARY_DIR}/package/changelog.gz)
kiv_gzip(${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_BINARY_DIR}/package/CHANGELOG.md.gz)

set(KIV_DEB_BACKENDS kivsound-backends)
set(KIV_DEB_DEV kivsound-dev)
set(KIV_DEB_KIVHOST kivhost)
set(KIV_COMPONENTS backends dev)
if(TARGET kivhost)
  list(APPEND KIV_COMPONENTS kivhost)
endif()
foreach(component IN LISTS KIV_COMPONENTS)
  string(TOUPPER ${component} upper)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${KIV_DEB_${upper}})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/package/copyright DESTINATION ${docdir} COMPONENT ${component})
  install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz ${CMAKE_BINARY_DIR}/package/CHANGELOG.md.gz
          DESTINATION ${docdir} COMPONENT ${component})
endforeach()

# --- Debian packages ---------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivsound)
set(CPACK_PACKAGE_VENDOR "Kivora")
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack's default summary: with it, CPack takes each package's summary from the first line of
# that package's description instead of giving all three the project's.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${KIV_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The architecture of this build, not of the machine: the i386 build runs on an amd64 host.
if(KIV_ARCH_BITS EQUAL 32)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

set(CPACK_DEBIAN_BACKENDS_PACKAGE_NAME ${KIV_DEB_BACKENDS})
set(CPACK_DEBIAN_BACKENDS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_BACKENDS_DESCRIPTION "Kivora voice host sound-backend plug-ins for ALSA and PulseAudio\nThe plug-ins: alsa_backend.so drives sound cards through libasound,
pulse_backend.so talks to a PulseAudio or compatible server through
libpulse. A voice host dlopens one of them from the kivsound folder of
the multiarch library directory.")
# Multi-Arch: same is written into the package after CPack built it (CPack has no field for it).
set(CPACK_KIV_MULTIARCH_SAME_PACKAGES ${KIV_DEB_BACKENDS})

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KIV_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "pkg-config")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Kivora sound-backend plug-in interface (development files)\nDevelopment files: the C header of the fifteen exports and their
records, a pkg-config file (kivsoundbackend) and a CMake package
(find_package(KivSound), target KivSound::headers) for hosts that load
the plug-ins.")

set(CPACK_DEBIAN_KIVHOST_PACKAGE_NAME ${KIV_DEB_KIVHOST})
set(CPACK_DEBIAN_KIVHOST_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_KIVHOST_PACKAGE_DEPENDS "${KIV_DEB_BACKENDS} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_KIVHOST_PACKAGE_SUGGESTS "pulseaudio-utils, binutils")
set(CPACK_DEBIAN_KIVHOST_DESCRIPTION "reference host of the Kivora sound-backend plug-ins\nkivhost, the reference host: loads a plug-in and lists devices, plays,
records, measures a loopback (latency, echo-reference lag) and checks
the plug-in contract.")

set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package/deb-multiarch.cmake)
include(CPack)
