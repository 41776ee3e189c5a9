// A fixture for tests of code that reads the process's XML object or the YC
// mapping tables: builds both before each test and frees them after it.
#ifndef TESTS_UMBO_SUPPORT_TEXT_ENV_H
#define TESTS_UMBO_SUPPORT_TEXT_ENV_H

#include <gtest/gtest.h>

#include "text_support.h"

class TextEnv : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, textTablesUp()); }
  void TearDown() override { textTablesDown(); }
};

#endif // TESTS_UMBO_SUPPORT_TEXT_ENV_H
