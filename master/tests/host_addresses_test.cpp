// Which names name this machine: by text, by a loopback address, or by an address of an interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "master/elections/HostAddresses.h"

namespace {

TEST(HostAddresses, NamesOfThisMachineWhateverTheirText) {
    char own[256] = {};
    ::gethostname(own, sizeof own - 1);
    // An address of an interface of this machine, given as a literal name.
    const std::set<std::string> here = local_addresses();
    ASSERT_FALSE(here.empty());
    struct Case {
        std::string name;
        bool local;
    };
    const Case cases[] = {
        {own, true},
        {"localhost", true},
        {"127.0.0.2", true},
        {"::1", true},
        {*here.begin(), true},
        // TEST-NET-1 and a name that cannot resolve: another machine, or none.
        {"192.0.2.1", false},
        {"no-such-host.invalid", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names_this_host(c.name.c_str(), "othername.example"), c.local) << c.name;
    }
    // The own name counts by its text even when it does not resolve.
    EXPECT_TRUE(names_this_host("nodeq", "NodeQ.example"));
}

}  // namespace
