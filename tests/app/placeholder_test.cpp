/*
 * Checks that the application's name constant is exactly "Quillhold".
 */
#include <gtest/gtest.h>
#include "app/settings.h"
TEST(Settings, NamesTheApplication) { EXPECT_EQ(app::APP_NAME, "Quillhold"); }
