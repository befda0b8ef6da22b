// The proxy's temporary files never open a name that exists already: a link planted under the name is not
// followed, and the file it points at is left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "helpers/kzuserproxy/TempFile.h"
#include "tests/harness/harness.h"

using namespace userproxy;

TEST(ProxyTempFile, PlantedNamesAreNeverOpened) {
    harness::TempDir dir("kz-proxy-temp");
    ASSERT_TRUE(dir.made());
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "precious";
    const std::string link = dir.file("4242.planted");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string dangling = dir.file("4242.dangling");
    ASSERT_EQ(::symlink(dir.file("nothing-here").c_str(), dangling.c_str()), 0);

    for (const std::string& name : {link, dangling, victim}) {
        errno = 0;
        EXPECT_EQ(create_exclusive(name, 0700), -1) << name;
        EXPECT_EQ(errno, EEXIST) << name;
    }
    EXPECT_EQ(harness::read_file(victim), "precious");
    struct stat st;
    EXPECT_NE(::lstat(dir.file("nothing-here").c_str(), &st), 0) << "the dangling link's target was created";

    std::string path;
    int fd = create_temporary(dir.file("4242."), 06750, path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(path.size(), dir.file("4242.").size() + 6);
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
    ::close(fd);
}
