// kzrclusterauth as a real process over a private configuration: its command line, the material -k makes
// (a 0600 private key whose public key the certificate carries, a 0700 directory and authorized_keys), a
// second run that keeps everything, a plain user, and a directory that is a symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tests/resmgr/resmgr_cluster.h"

namespace resmgr_test {
namespace {

// Each test runs the command as a child process against a fresh configuration whose
// CLUSTER_AUTH_DIR names a path that does not exist yet. Results are judged from outside, by exit
// status, printed text and the modes found on disk. That path starting out absent is what lets a
// test prove that a refused or purely informative run created nothing.
constexpr int kNobody = 65534;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Uses lstat, so a symbolic link reports itself and not its target. A failed lstat gives 0, which
// the tests read as "not there". The file type bits stay in the result, hence the 07777 mask
// wherever permissions are compared.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class Kzrclusterauth : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "kzrclusterauth's tests need root";
        }
        // Only the name is set here; creating the directory would break the checks for mode 0 and
        // the symlink call.
        auth = cluster.dir.file("auth");
        ASSERT_EQ(cluster.writeConfiguration("CLUSTER_AUTH_DIR = " + auth + "\n"), "");
    }
    harness::Outcome run(const std::vector<std::string>& words, int uid = -1) {
        return cluster.command(KZRCLUSTERAUTH, words, uid);
    }

    Cluster cluster;
    std::string auth;
};

TEST_F(Kzrclusterauth, CommandLine) {
    const std::string usage = "Usage: kzrclusterauth { -? | -H | -v |-k }\n";
    // out is matched as a substring, so the -v row needs no version number. Rows that pair -k with
    // -? or -v exit 0 yet must not create keys.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
    } cases[] = {
        {{}, 1, usage},
        {{"-k", "-k"}, 1, usage},
        {{"-x"}, 1, usage},
        {{"-k", "-?"}, 0, usage},
        {{"-k", "-?x"}, 0, usage},
        {{"-v", "-k"}, 0, "kzrclusterauth "},
        {{"-H"}, 0, "  Creates a public and private key, a security certificate,\n"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = run(c.words);
        EXPECT_EQ(o.status, c.status) << c.words.size() << o.out << o.err;
        EXPECT_TRUE(has(o.out, c.out)) << o.out;
    }
    // None of them made anything.
    EXPECT_EQ(mode_of(auth), 0u);
}

TEST_F(Kzrclusterauth, RootMakesTheMaterialOnceAndAPlainUserNothing) {
    // The refusal has to come before root's run, while an absent directory still proves that
    // nothing was made.
    harness::Outcome user = run({"-k"}, kNobody);
    EXPECT_EQ(user.status, 1) << user.out << user.err;
    EXPECT_TRUE(has(user.out + user.err, "Only root may create the cluster's authentication keys."))
        << user.out;
    EXPECT_EQ(mode_of(auth), 0u);

    harness::Outcome o = run({"-k"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(mode_of(auth) & 07777, 0700u);
    EXPECT_EQ(mode_of(auth + "/kelda_private.pem") & 07777, 0600u);
    EXPECT_TRUE(S_ISDIR(mode_of(auth + "/authorized_keys")));
    EXPECT_EQ(mode_of(auth + "/authorized_keys") & 07777, 0700u);
    // The certificate is signed by the private key it goes with.
    std::string key_text = harness::read_file(auth + "/kelda_private.pem");
    EXPECT_FALSE(has(o.out + o.err, "PRIVATE KEY")) << "key material printed";
    FILE* kf = std::fopen((auth + "/kelda_private.pem").c_str(), "r");
    FILE* cf = std::fopen((auth + "/kelda_cert.pem").c_str(), "r");
    ASSERT_TRUE(kf && cf);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(cf, nullptr, nullptr, nullptr), X509_free);
    std::fclose(kf);
    std::fclose(cf);
    ASSERT_TRUE(key && cert);
    // X509_verify gives 1 for a good signature, 0 for a bad one and a negative value on error, so
    // a plain truth test would accept errors.
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);

    // Again: kept, and said so.
    harness::Outcome again = run({"-k"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(
        has(again.out + again.err, "exists already: the cluster's keys are kept and nothing is overwritten"))
        << again.out << again.err;
    // A regenerated key would differ in its bytes even if its mode and name stayed the same.
    EXPECT_EQ(harness::read_file(auth + "/kelda_private.pem"), key_text);
}

TEST_F(Kzrclusterauth, ADirectoryThatIsALinkIsRefused) {
    std::string real = cluster.dir.file("elsewhere");
    // The target is a real directory with mode 0700, leaving the link itself as the reason for
    // refusal.
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), auth.c_str()), 0);
    harness::Outcome o = run({"-k"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.out + o.err, "a symbolic link is refused")) << o.out << o.err;
    // Looks in the target, where a key written through the link would land.
    EXPECT_EQ(mode_of(real + "/kelda_private.pem"), 0u);
}

}  // namespace
}  // namespace resmgr_test
