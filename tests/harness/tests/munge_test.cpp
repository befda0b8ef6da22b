#include "tests/harness/munge.h"

#include <munge.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Encodes on one socket and decodes on another: EMUNGE_SUCCESS only when both daemons share a key.
munge_err_t round_trip(const std::string& encoder, const std::string& decoder) {
    munge_ctx_t enc = munge_ctx_create();
    munge_ctx_t dec = munge_ctx_create();
    munge_ctx_set(enc, MUNGE_OPT_SOCKET, encoder.c_str());
    munge_ctx_set(dec, MUNGE_OPT_SOCKET, decoder.c_str());
    char* credential = nullptr;
    munge_err_t e = munge_encode(&credential, enc, "x", 1);
    if (e == EMUNGE_SUCCESS) {
        void* payload = nullptr;
        int length = 0;
        e = munge_decode(credential, dec, &payload, &length, nullptr, nullptr);
        std::free(payload);
    }
    std::free(credential);
    munge_ctx_destroy(enc);
    munge_ctx_destroy(dec);
    return e;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Two daemons run side by side, each with its own key and socket; stopping one ends its process and
// removes its directory, and leaves the other serving.
TEST(PrivateMunged, TwoAtOnceEachWithItsOwnKeyAndCleanStop) {
    harness::PrivateMunged a;
    harness::PrivateMunged b;
    ASSERT_TRUE(a.start()) << a.error();
    ASSERT_TRUE(b.start()) << b.error();
    EXPECT_NE(a.socket(), b.socket());
    EXPECT_EQ(round_trip(a.socket(), a.socket()), EMUNGE_SUCCESS);
    EXPECT_EQ(round_trip(b.socket(), b.socket()), EMUNGE_SUCCESS);
    EXPECT_EQ(round_trip(a.socket(), b.socket()), EMUNGE_CRED_INVALID);

    pid_t pid = a.pid();
    std::string directory = a.directory();
    a.stop();
    EXPECT_FALSE(a.running());
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(exists(directory));
    a.stop();
    EXPECT_EQ(round_trip(b.socket(), b.socket()), EMUNGE_SUCCESS);
}

}  // namespace
