// The look-up cache: an account's groups changed in the system's files are seen once the entry's life has
// passed (not before), at once after clear(); a name not found is asked again at the next call; hosts are
// kept like accounts. The system's own files are changed (a group of this test's own, a user of this test's
// own) and put back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "kzrapi/process/LookupCache.h"
#include "kzrapi/process/UserIdentity.h"

namespace {

int64_t g_now = 1000;

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class LookupCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "changes the system's account files: run as root";
        }
        group_ = "kzlc" + std::to_string(::getpid());
        user_ = "kzlcu" + std::to_string(::getpid());
        ASSERT_EQ(run("groupadd " + group_), 0);
        lookup_cache::set_clock([] { return g_now; });
        lookup_cache::set_lifetime(lookup_cache::kDefaultLifetime);
        lookup_cache::clear();
    }
    void TearDown() override {
        if (::geteuid() != 0) {
            return;
        }
        run("gpasswd -d nobody " + group_);
        run("userdel " + user_);
        run("groupdel " + group_);
        lookup_cache::set_clock(nullptr);
        lookup_cache::set_lifetime(lookup_cache::kDefaultLifetime);
        lookup_cache::clear();
    }
    gid_t group_id() const {
        struct group* g = ::getgrnam(group_.c_str());
        return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
    }
    static bool has(const std::vector<gid_t>& groups, gid_t g) {
        return std::find(groups.begin(), groups.end(), g) != groups.end();
    }
    std::string group_;
    std::string user_;
};

TEST_F(LookupCacheTest, AddedGroupSeenAfterTheLifeOrAtOnceAfterClear) {
    const gid_t gid = group_id();
    lookup_cache::Account before;
    ASSERT_EQ(lookup_cache::account("nobody", before), 0);
    EXPECT_FALSE(has(before.groups, gid));
    EXPECT_TRUE(has(before.groups, before.gid));
    ASSERT_EQ(run("gpasswd -a nobody " + group_), 0);

    // Within the life the entry stands, by name, by uid and for UserIdentity alike.
    g_now += lookup_cache::kDefaultLifetime - 1;
    lookup_cache::Account a;
    ASSERT_EQ(lookup_cache::account("nobody", a), 0);
    EXPECT_FALSE(has(a.groups, gid));
    ASSERT_EQ(lookup_cache::account(before.uid, a), 0);
    EXPECT_FALSE(has(a.groups, gid));
    UserIdentity id;
    ASSERT_EQ(id.lookup(before.uid), 0);
    EXPECT_FALSE(has(id.groups(), gid));

    // One life after it was read, the account is read again.
    g_now += 1;
    ASSERT_EQ(id.lookup("nobody"), 0);
    EXPECT_TRUE(has(id.groups(), gid));
    ASSERT_EQ(lookup_cache::account(before.uid, a), 0);
    EXPECT_TRUE(has(a.groups, gid));

    // Taken away again: kept until cleared, then seen at once.
    ASSERT_EQ(run("gpasswd -d nobody " + group_), 0);
    ASSERT_EQ(lookup_cache::account("nobody", a), 0);
    EXPECT_TRUE(has(a.groups, gid));
    lookup_cache::clear();
    ASSERT_EQ(lookup_cache::account("nobody", a), 0);
    EXPECT_FALSE(has(a.groups, gid));
    EXPECT_EQ(a.name, string("nobody"));
    EXPECT_EQ(a.uid, before.uid);
}

TEST_F(LookupCacheTest, NamesNotFoundAreAskedAgainAndGroupNamesAreKept) {
    lookup_cache::Account a;
    errno = 0;
    EXPECT_EQ(lookup_cache::account(user_.c_str(), a), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(lookup_cache::account("", a), -1);
    EXPECT_EQ(lookup_cache::account(static_cast<uid_t>(-1), a), -1);
    ASSERT_EQ(run("useradd -M -N -g " + group_ + " " + user_), 0);
    // Made since: found at once, with its primary group's name.
    ASSERT_EQ(lookup_cache::account(user_.c_str(), a), 0);
    EXPECT_EQ(a.gid, group_id());
    EXPECT_EQ(std::string(lookup_cache::group_name(a.gid).data()), group_);
    // Removed: still known within the life, gone after clear().
    ASSERT_EQ(run("userdel " + user_), 0);
    lookup_cache::Account kept;
    EXPECT_EQ(lookup_cache::account(a.uid, kept), 0);
    lookup_cache::clear();
    EXPECT_EQ(lookup_cache::account(a.uid, kept), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(lookup_cache::group_name(static_cast<gid_t>(-2)).empty());
}

TEST_F(LookupCacheTest, LifetimeZeroKeepsNothing) {
    lookup_cache::set_lifetime(0);
    const gid_t gid = group_id();
    lookup_cache::Account a;
    ASSERT_EQ(lookup_cache::account("nobody", a), 0);
    ASSERT_EQ(run("gpasswd -a nobody " + group_), 0);
    ASSERT_EQ(lookup_cache::account("nobody", a), 0);
    EXPECT_TRUE(has(a.groups, gid));
}

TEST(LookupCacheHosts, NumericAndUnknownHosts) {
    std::vector<lookup_cache::HostAddress> out;
    ASSERT_EQ(lookup_cache::host_addresses("127.0.0.1", SOCK_STREAM, out), 0);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].family, AF_INET);
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&out[0].address);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
    // A second call answers the same from the cache.
    std::vector<lookup_cache::HostAddress> again;
    ASSERT_EQ(lookup_cache::host_addresses("127.0.0.1", SOCK_STREAM, again), 0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].length, out[0].length);
    EXPECT_NE(lookup_cache::host_addresses("no-such-host.invalid", SOCK_STREAM, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(lookup_cache::host_addresses("", SOCK_STREAM, out), 0);
}

}  // namespace
