// Copyright Vimo. Main of every unit suite: brings the logging channel up as
// the program entry does, then runs the tests.
#include <gtest/gtest.h>

#include "util/zerr.h"

int main(int argc, char **argv)
{
    zerr_init();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
