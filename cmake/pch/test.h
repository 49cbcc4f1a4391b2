#include "common.h"
#include <gtest/gtest.h>
#include <gmock/gmock.h>
