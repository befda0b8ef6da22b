// NetFile: whole files with their byte count, and no torn file when a transfer fails.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/stream/NetFile.h"
#include "kzrapi/stream/PipedNetFile.h"
#include "kzrapi/stream/NetRecordStream.h"

namespace {

// Gives each test a temporary directory of its own and a connected pair of record streams, and
// removes the directory with the files left in it.
class NetFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "kz_netfile_XXXXXX";
        // mkdtemp writes the name it chose over the X characters, so it needs a writable,
        // null-terminated copy.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name.data();
        connect();
    }
    // A fresh connection: sender_ encodes, receiver_ decodes.
    void connect() {
        FileDesc* fds[2];
        ASSERT_EQ(FileDesc::socketpair(fds), 0);
        sender_ = std::make_unique<NetRecordStream>(fds[0]);
        receiver_ = std::make_unique<NetRecordStream>(fds[1]);
        receiver_->set_timeout(5);
        receiver_->decode();
        // Nothing has been sent yet; this sets the reader before its first record, so the tests
        // route without a skiprecord of their own.
        receiver_->skiprecord();
    }
    void TearDown() override {
        for (const std::string& f : entries()) {
            ::unlink((dir_ + "/" + f).c_str());
        }
        ::rmdir(dir_.c_str());
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") {
                    names.push_back(n);
                }
            }
            ::closedir(d);
        }
        return names;
    }
    std::string write_file(const char* name, size_t size) {
        std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) {
            // i * 131 alone repeats every 256 bytes and would hide a block put in the wrong place;
            // the XOR with i >> 9 stretches the period to 128 KiB.
            out.put(static_cast<char>((i * 131) ^ (i >> 9)));
        }
        return path;
    }
    // A file that cannot be opened reads as an empty string too.
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
    std::unique_ptr<NetRecordStream> sender_, receiver_;
};

TEST_F(NetFileTest, TransfersFewMegabytesWithCount) {
    const size_t size = 3 * 1024 * 1024 + 123;  // not a whole number of chunks
    std::string source = write_file("source", size);
    std::string target = dir_ + "/target";
    long long sent = -2;
    // Sending needs its own thread: 3 MiB do not fit in the socket's default buffers, so send
    // would block until somebody reads.
    std::thread send_side([&] {
        int status = 1;  // the caller's own item before the file, as the daemons send one
        // No endofrecord follows, so send starts within a record already begun, and receiveFile
        // likewise.
        sender_->route(status);
        NetFile file(source.c_str(), *sender_);
        sent = file.send();
    });
    int status = 0;
    ASSERT_TRUE(receiver_->route(status));
    NetFile file(target.c_str(), *receiver_);
    long long got = file.receiveFile(0640);
    send_side.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sent, static_cast<long long>(size));
    EXPECT_EQ(got, static_cast<long long>(size));
    EXPECT_EQ(file.count(), size);
    EXPECT_TRUE(contents(target) == contents(source));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entries().size(), 2u);  // no temporary file left

    // Both ends are at a record boundary: the conversation goes on.
    int next = 77, back = 0;
    ASSERT_TRUE(sender_->route(next) && sender_->endofrecord(1));
    ASSERT_TRUE(receiver_->skiprecord() && receiver_->route(back));
    EXPECT_EQ(back, 77);
}

TEST_F(NetFileTest, EmptyFileAndReceiveIntoDescriptor) {
    std::string source = write_file("empty", 0);
    NetFile out(source.c_str(), *sender_);
    // With no file bytes only a few words go out; the socket buffers them, and one thread can send
    // first and receive afterwards.
    ASSERT_EQ(out.send(), 0);
    std::string target = dir_ + "/into";
    std::unique_ptr<FileDesc> fd(FileDesc::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    // The test keeps ownership of fd; in is declared after it and is therefore destroyed first.
    NetFile in(target.c_str(), *receiver_, fd.get());
    EXPECT_EQ(in.receive(), 0);
    EXPECT_EQ(contents(target), "");
}

// Sends a count and the given chunks by hand, then closes the sending end.
void send_raw(NetRecordStream& s, unsigned long long count, const std::vector<unsigned int>& chunks) {
    s.route(count);
    s.endofrecord(1);
    std::vector<char> bytes(1 << 20, 'z');
    for (unsigned int len : chunks) {
        unsigned int n = len;
        s.route(n);
        // A length of 1 MiB or more goes out without its bytes, as the buffer holds no more than
        // that.
        s.route_bytes(bytes.data(), len < bytes.size() ? len : 0);
        s.endofrecord(1);
    }
    // The receiver then finds the end of the stream instead of waiting out its time-out.
    s.close();
}

TEST_F(NetFileTest, FailedTransferLeavesNoFile) {
    struct Case {
        const char* name;
        unsigned long long count;
        std::vector<unsigned int> chunks;
        int expected_errno;
    };
    // The first case delivers 65536 + 34464 = 100000 of 200000 announced bytes in well-formed
    // chunks, so only the close stops it: ECONNRESET. In the others a length word itself is wrong,
    // whatever follows it: EPROTO.
    const Case cases[] = {
        {"peer gone after half", 200000, {65536, 34464}, ECONNRESET},
        {"chunk beyond the count", 10, {20}, EPROTO},
        {"chunk of zero bytes", 10, {0}, EPROTO},
        {"chunk above the chunk size", 1 << 20, {NetFile::kChunkSize + 4}, EPROTO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        // Runs to its end before the receiver reads, so a case must send no more than the socket
        // buffers hold. It also closes sender_, which is why each case needs a new connection.
        send_raw(*sender_, c.count, c.chunks);
        std::string target = dir_ + "/target";
        NetFile file(target.c_str(), *receiver_);
        EXPECT_EQ(file.receiveFile(), -1);
        EXPECT_EQ(errno, c.expected_errno);
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(NetFileTest, SendOfMissingFileFails) {
    NetFile file((dir_ + "/absent").c_str(), *sender_);
    EXPECT_EQ(file.send(), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

// A relay between two conversations passes the file on while it arrives; both of its streams are at a
// record boundary afterwards; a garbled upstream and a closed downstream are told apart.
TEST_F(NetFileTest, ForwardPassesAFileFromOneStreamToAnother) {
    // A second connection behind the first: bytes go from sender_ to receiver_, through the relay
    // to relay_out, and arrive at far_end.
    FileDesc* fds[2];
    ASSERT_EQ(FileDesc::socketpair(fds), 0);
    NetRecordStream relay_out(fds[0]);
    NetRecordStream far_end(fds[1]);
    far_end.set_timeout(5);
    far_end.decode();
    far_end.skiprecord();
    const size_t size = 2 * NetFile::kChunkSize + 17;
    std::string source = write_file("source", size);
    std::thread send_side([&] {
        NetFile file(source.c_str(), *sender_);
        file.send();
        int next = 5;
        sender_->route(next);
        sender_->endofrecord(1);
    });
    PipedNetFile relay(source.c_str(), nullptr, receiver_.get(), nullptr);
    long long passed = -1;
    std::thread relay_side([&] { passed = relay.forwardFileToSocket(relay_out); });
    std::string target = dir_ + "/target";
    NetFile in(target.c_str(), far_end);
    EXPECT_EQ(in.receiveFile(0600), static_cast<long long>(size));
    relay_side.join();
    send_side.join();
    EXPECT_EQ(passed, static_cast<long long>(size));
    EXPECT_TRUE(contents(target) == contents(source));
    int next = 0;
    ASSERT_TRUE(receiver_->skiprecord() && receiver_->route(next));
    EXPECT_EQ(next, 5);

    // A chunk beyond the announced count upstream; then a downstream that is gone.
    connect();
    send_raw(*sender_, 10, {20});
    // The constructor takes the output here and the call names the input, the reverse of the relay
    // above.
    PipedNetFile garbled("garbled", nullptr, nullptr, &relay_out);
    try {
        garbled.forwardFileToPipe(*receiver_);
        ADD_FAILURE() << "a garbled file was passed on";
    } catch (KzError* e) {
        EXPECT_EQ(e->code(), PipedNetFile::kStreamError);
        // KzError is thrown by pointer, so whoever catches it deletes it.
        delete e;
    }
    connect();
    far_end.close();
    ::signal(SIGPIPE, SIG_IGN);
    // On a thread of its own, since the relay stops reading when its output fails and send may
    // then block.
    std::thread more([&] { NetFile(source.c_str(), *sender_).send(); });
    PipedNetFile cut("cut", nullptr, nullptr, &relay_out);
    try {
        cut.forwardFileToPipe(*receiver_);
        ADD_FAILURE() << "a file was passed on to a closed stream";
    } catch (KzError* e) {
        EXPECT_EQ(e->code(), PipedNetFile::kOutputStreamError);
        delete e;
    }
    // Destroying the receiver closes its end, so a send still waiting for room fails and join can
    // return.
    receiver_.reset();
    more.join();
}
