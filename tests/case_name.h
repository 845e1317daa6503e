// Names each case of a table of test cases as PrintTo prints it (its `name` field), so a
// failure says which: GoogleTest's own namer, under the name the Windows console tests use.
#pragma once

#include <gtest/gtest.h>

using CaseName = testing::PrintToStringParamName;
