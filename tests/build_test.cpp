// The programs are built and start; every module has its own test file beside this one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(Build, ProgramsRunAndRefuseMissingNames) {
    std::string cmd = std::string(TESSOR_BIN) + " >/dev/null 2>&1";
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
}
