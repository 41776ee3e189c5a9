// The fixture of tests that read the process's XML object or the YC mapping
// tables. Both come from the toolkit's start-up, which the test programs'
// global environment runs once (toolkit_env.cpp); the fixture only names the
// group.
#ifndef TESTS_UMBO_SUPPORT_TEXT_ENV_H
#define TESTS_UMBO_SUPPORT_TEXT_ENV_H

#include <gtest/gtest.h>

#include "toolkit_env.h"

class TextEnv : public ::testing::Test {};

#endif // TESTS_UMBO_SUPPORT_TEXT_ENV_H
