// Headers precompiled once for every test program: those of the libraries,
// and GoogleTest with its mocks.
#pragma once

#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
