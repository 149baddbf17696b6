# GoogleTest: the system's package when it links for this build, else built from Debian's
# sources inside this build. Debian ships the compiled GoogleTest for the native architecture
# only, so the i386 build takes the source route; the sanitizer builds do too, because a
# GoogleTest compiled with the same instrumentation keeps ASan/TSan reports inside the tests
# about the tests.
set(KIV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, used when no usable GTest package is found")

if(KIV_SANITIZE STREQUAL "")
  find_package(GTest CONFIG QUIET)
endif()
if(GTest_FOUND AND TARGET GTest::gtest_main AND TARGET GTest::gmock)
  # The package may be one of another architecture: link a test program to be sure.
  if(NOT DEFINED KIV_GTEST_PACKAGE_LINKS)
    file(WRITE ${CMAKE_BINARY_DIR}/gtest-probe/probe.cpp
         "#include <gmock/gmock.h>\n#include <gtest/gtest.h>\nTEST(Probe, Links) { EXPECT_TRUE(true); }\n")
    try_compile(KIV_GTEST_PACKAGE_LINKS ${CMAKE_BINARY_DIR}/gtest-probe
                SOURCES ${CMAKE_BINARY_DIR}/gtest-probe/probe.cpp
                LINK_LIBRARIES GTest::gtest_main GTest::gmock Threads::Threads
                CXX_STANDARD 17)
  endif()
endif()

if(KIV_GTEST_PACKAGE_LINKS)
  message(STATUS "GoogleTest: the installed package (${GTest_DIR})")
else()
  message(STATUS "GoogleTest: built from ${KIV_GTEST_SOURCE_DIR}")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${KIV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
