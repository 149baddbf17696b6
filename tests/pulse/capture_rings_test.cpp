#include <gtest/gtest.h>
TEST(CaptureRings, Placeholder) {}
