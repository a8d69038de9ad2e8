/*
 * The empty test passes once store.hpp compiles and the program links.
 */
#include <gtest/gtest.h>
#include "corvane/core/store.hpp"
TEST(Smoke, Builds) {}
