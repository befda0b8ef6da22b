// Record streams over every transport: socket pairs, pipes, files and memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/stream/MemoryStream.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/stream/XdrOpaque.h"

namespace {

// A writing and a reading stream joined by one transport.
struct Ends {
    std::unique_ptr<NetStream> writer;
    // Null for files and memory until their finish step fills it in.
    std::unique_ptr<NetStream> reader;
};

// The same tag gives the same path throughout one process, which is how a finish step finds the
// file its open step made; the process id keeps parallel runs apart.
std::string temp_path(const char* tag) {
    return ::testing::TempDir() + "kz_stream_" + tag + "_" + std::to_string(::getpid());
}

// The skiprecord sets the new reader before its first record, so callers route at once and need
// skiprecord only from one record to the next.
std::unique_ptr<NetRecordStream> decoding(FileDesc* fd) {
    auto s = std::make_unique<NetRecordStream>(fd);
    s->decode();
    s->skiprecord();
    return s;
}

Ends socket_ends() {
    FileDesc* fds[2];
    EXPECT_EQ(FileDesc::socketpair(fds), 0);
    return {std::make_unique<NetRecordStream>(fds[0]), decoding(fds[1])};
}

Ends pipe_ends() {
    FileDesc* fds[2];
    EXPECT_EQ(FileDesc::pipe(fds), 0);
    // The reading end of a pipe comes first, so the writer takes fds[1]; for a socket pair either
    // would do.
    return {std::make_unique<NetRecordStream>(fds[1]), decoding(fds[0])};
}

// The reader of a file is opened only when the writer is done with it; see finish().
struct Transport {
    const char* name;
    std::function<Ends()> open;
    // Called after the writer ended its records and before the reader reads.
    std::function<void(Ends&)> finish;
};

void no_finish(Ends&) {}

std::vector<Transport> transports() {
    return {
        {"socketpair", socket_ends, no_finish},
        {"pipe", pipe_ends, no_finish},
        {"file",
         [] {
             std::string path = temp_path("file");
             FileDesc* out = FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             EXPECT_NE(out, nullptr);
             return Ends{std::make_unique<NetRecordStream>(out), nullptr};
         },
         [](Ends& e) {
             e.writer.reset();
             std::string path = temp_path("file");
             // The reader has the file open before the name is unlinked, and an open file outlives
             // its name.
             e.reader = decoding(FileDesc::open(path.c_str(), O_RDONLY));
             ::unlink(path.c_str());
         }},
        {"memory",
         [] {
             return Ends{std::make_unique<MemoryStream>(), nullptr};
         },
         [](Ends& e) {
             // The cast holds because this transport's open step makes a MemoryStream. Its bytes()
             // include the record marks, which the reading stream needs to find the records.
             auto* m = static_cast<MemoryStream*>(e.writer.get());
             e.reader = std::make_unique<MemoryStream>(m->bytes());
         }},
    };
}

const char kLong[] = "a text well beyond the twenty-three characters kept inside the object";

// One thread writes all three records before it reads any, so together they must fit in a pipe or
// socket buffer. They come to some 10 KB; a much larger text would leave the writer waiting for a
// reader.
TEST(RecordStream, RecordsArriveWholeOnEveryTransport) {
    for (const Transport& t : transports()) {
        SCOPED_TRACE(t.name);
        Ends e = t.open();
        NetStream& w = *e.writer;
        int i = -42;
        // Both 64-bit values have bits set in each half, so losing or swapping a 32-bit word would
        // show.
        long long big = 0x123456789abcLL;
        unsigned long long ubig = 0xfedcba9876543210ULL;
        double d = 2.5e-7;
        string shortText("job.1"), longText(kLong), empty;
        ASSERT_TRUE(w.route(i) && w.route(shortText) && w.route(big) && w.endofrecord(1));
        ASSERT_TRUE(w.route(longText) && w.route(d) && w.route(ubig) && w.route(empty) && w.endofrecord(1));
        // A record larger than the 4096-byte buffer travels in several fragments.
        string huge(std::string(10000, 'x').c_str());
        ASSERT_TRUE(w.route(huge) && w.endofrecord(1));
        t.finish(e);

        NetStream& r = *e.reader;
        int i2 = 0;
        long long big2 = 0;
        unsigned long long ubig2 = 0;
        double d2 = 0;
        // s3 starts with a text so that decoding an empty string has to clear it.
        string s1, s2, s3("not empty"), s4;
        ASSERT_TRUE(r.route(i2) && r.route(s1) && r.route(big2));
        EXPECT_EQ(i2, -42);
        EXPECT_EQ(s1, "job.1");
        EXPECT_EQ(big2, big);
        ASSERT_TRUE(r.skiprecord());
        ASSERT_TRUE(r.route(s2) && r.route(d2) && r.route(ubig2) && r.route(s3));
        EXPECT_EQ(s2, kLong);
        EXPECT_EQ(d2, d);
        EXPECT_EQ(ubig2, ubig);
        EXPECT_TRUE(s3.empty());
        // Nothing is left in the record: reading on fails until the next record.
        EXPECT_EQ(r.route(i2), 0);
        ASSERT_TRUE(r.skiprecord());
        ASSERT_TRUE(r.route(s4));
        EXPECT_EQ(s4.length(), 10000);
    }
}

TEST(RecordStream, SkiprecordSkipsRestOfPartlyReadRecord) {
    Ends e = socket_ends();
    NetStream& w = *e.writer;
    // 6000 bytes exceed the 4096-byte buffer, so the part to be skipped, the text and b, spans
    // fragments. The next value read must be 3, not 2.
    string filler(std::string(6000, 'f').c_str());
    int a = 1, b = 2, c = 3;
    ASSERT_TRUE(w.route(a) && w.route(filler) && w.route(b) && w.endofrecord(1));
    ASSERT_TRUE(w.route(c) && w.endofrecord(1));
    int got = 0;
    ASSERT_TRUE(e.reader->route(got));
    EXPECT_EQ(got, 1);
    ASSERT_TRUE(e.reader->skiprecord());
    ASSERT_TRUE(e.reader->route(got));
    EXPECT_EQ(got, 3);
}

TEST(RecordStream, DatumRoundTripAndFree) {
    MemoryStream m;
    char bytes[] = {1, 2, 3, 4, 5};
    datum d{bytes, 5}, empty{nullptr, 0};
    ASSERT_TRUE(m.route(&d) && m.route(&empty) && m.endofrecord(1));
    m.rewind();
    // A null dptr leaves the allocation to route. The 7 in back_empty shows that the 0 checked
    // below was decoded and not left over.
    datum back{nullptr, 0}, back_empty{nullptr, 7};
    ASSERT_TRUE(m.route(&back) && m.route(&back_empty));
    ASSERT_EQ(back.dsize, 5);
    EXPECT_EQ(std::memcmp(back.dptr, bytes, 5), 0);
    EXPECT_EQ(back_empty.dsize, 0);
    // With this operation the same route call releases the bytes it allocated and sets dptr to
    // null, instead of moving data.
    m.xdrs()->x_op = XDR_FREE;
    EXPECT_TRUE(m.route(&back));
    EXPECT_EQ(back.dptr, nullptr);

    // A record image built in memory travels as one datum and decodes on the other side.
    MemoryStream body;
    string name("node7.lab.example");
    ASSERT_TRUE(body.route(name));
    datum image{nullptr, 0};
    ASSERT_TRUE(body.flush_to(&image));
    MemoryStream wire;
    ASSERT_TRUE(wire.route(&image) && wire.endofrecord(1));
    // wire has already encoded the bytes, so the image may go before they are read back.
    std::free(image.dptr);
    wire.rewind();
    datum got{nullptr, 0};
    ASSERT_TRUE(wire.route(&got));
    // A stream built from bytes starts out decoding, inside its first record: the route below
    // works without rewind or skiprecord.
    MemoryStream inner(std::vector<unsigned char>(got.dptr, got.dptr + got.dsize));
    std::free(got.dptr);
    string back_name;
    ASSERT_TRUE(inner.route(back_name));
    EXPECT_EQ(back_name, "node7.lab.example");
}

TEST(RecordStream, TracesEndofrecordAndSkiprecordWithDescriptor) {
    Ends e = socket_ends();
    int fd = e.writer->get_fd();
    ASSERT_GE(fd, 0);
    DebugFlags saved = dprintf_enabled();
    // The stream flag is added to those already set, and the saved set returns right after the
    // capture, before the output is checked.
    dprintf_set_enabled(saved | NetStream::D_STREAM);
    ::testing::internal::CaptureStderr();
    e.writer->endofrecord(1);
    e.reader->skiprecord();
    std::string out = ::testing::internal::GetCapturedStderr();
    dprintf_set_enabled(saved);
    EXPECT_NE(out.find("bool_t NetStream::endofrecord(bool_t), fd = " + std::to_string(fd) + ".\n"),
              std::string::npos);
    EXPECT_NE(out.find("bool_t NetStream::skiprecord(), fd = " + std::to_string(e.reader->get_fd()) + ".\n"),
              std::string::npos);
    EXPECT_EQ(MemoryStream().get_fd(), -1);
}

// --- Corrupt input ------------------------------------------------------------------------------------

void put_word(std::vector<unsigned char>& b, size_t at, uint32_t w) {
    // Most significant byte first, the XDR order: 0x80000014 is stored as 80 00 00 14.
    b[at] = static_cast<unsigned char>(w >> 24);
    b[at + 1] = static_cast<unsigned char>(w >> 16);
    b[at + 2] = static_cast<unsigned char>(w >> 8);
    b[at + 3] = static_cast<unsigned char>(w);
}

// One record: int 7, then a 40-character string, then a datum of 8 bytes.
std::vector<unsigned char> good_record() {
    // The payload is 4 + (4 + 40) + (4 + 8) = 60 bytes, far below 4096, so one mark precedes it
    // and the offsets used by the corrupt cases stay fixed.
    MemoryStream m;
    int seven = 7;
    string text(std::string(40, 't').c_str());
    char raw[8] = {};
    datum d{raw, 8};
    m.route(seven);
    m.route(text);
    m.route(&d);
    m.endofrecord(1);
    return m.bytes();
}

// Reads the record of good_record() and moves past it; 1 when all of it decoded.
int read_record(NetStream& s) {
    int seven = 0;
    string text;
    // dptr starts null, so the free below does nothing when decoding stops before the datum.
    datum d{nullptr, 0};
    int ok = s.route(seven) && s.route(text) && s.route(&d) && s.skiprecord();
    std::free(d.dptr);
    return ok;
}

TEST(RecordStream, CorruptRecordsFailCleanly) {
    const std::vector<unsigned char> good = good_record();
    // Layout: mark 0..3, int 4..7, string length 8..11, text 12..51, datum length 52..55, bytes 56..63.
    ASSERT_EQ(good.size(), 64u);
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> corrupt;
    };
    // Of 60 payload bytes, 52 follow the text length, so 1000 runs past the record. A mark of
    // 0x80000000 | 20 leaves room for the int, the length and 12 of the 40 letters. With a mark of
    // 5000 the three items are whole, and it is at the latest the skiprecord in read_record that
    // fails, with 4940 bytes missing.
    const Case cases[] = {
        {"intact (control)", [](std::vector<unsigned char>&) {}},
        {"truncated inside the text", [](std::vector<unsigned char>& b) { b.resize(30); }},
        {"truncated inside the mark", [](std::vector<unsigned char>& b) { b.resize(2); }},
        {"empty", [](std::vector<unsigned char>& b) { b.clear(); }},
        {"text length past the record", [](std::vector<unsigned char>& b) { put_word(b, 8, 1000); }},
        {"text length above the limit", [](std::vector<unsigned char>& b) { put_word(b, 8, 0xfffffff0u); }},
        {"text length just past the limit",
         [](std::vector<unsigned char>& b) { put_word(b, 8, KzStream::kMaxTextLength + 1); }},
        {"datum length huge", [](std::vector<unsigned char>& b) { put_word(b, 52, 0x7ffffff0u); }},
        {"datum length past the record", [](std::vector<unsigned char>& b) { put_word(b, 52, 200000); }},
        {"mark claims more than sent",
         [](std::vector<unsigned char>& b) { put_word(b, 0, 0x80000000u | 5000); }},
        {"mark claims a huge record", [](std::vector<unsigned char>& b) { put_word(b, 0, 0xffffffffu); }},
        {"mark ends the record early",
         [](std::vector<unsigned char>& b) { put_word(b, 0, 0x80000000u | 20); }},
        {"empty non-final fragment", [](std::vector<unsigned char>& b) { put_word(b, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = good;
        c.corrupt(bytes);
        // Only the control case leaves the bytes alone, so comparing them gives the expected
        // result without a field in the table.
        bool intact = bytes == good;
        // In memory ...
        MemoryStream m(bytes);
        EXPECT_EQ(read_record(m), intact ? 1 : 0);
        // ... and on a socket whose writer then closes: the reader sees the end, never waits.
        FileDesc* fds[2];
        ASSERT_EQ(FileDesc::socketpair(fds), 0);
        ASSERT_EQ(fds[0]->write(bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        delete fds[0];
        auto reader = decoding(fds[1]);
        reader->set_timeout(5);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_record(*reader), intact ? 1 : 0);
        // The bound is below the 5-second time-out: a reader that returned 0 only after waiting
        // for more would still fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(RecordStream, SilentPeerTimesOut) {
    // e keeps the writer open, so the reader sees neither data nor an end of file.
    Ends e = socket_ends();
    auto* reader = static_cast<NetRecordStream*>(e.reader.get());
    reader->set_timeout(1);
    int v = 0;
    errno = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader->route(v), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(RecordStream, WritingToGonePeerFails) {
    for (auto open : {socket_ends, pipe_ends}) {
        Ends e = open();
        e.reader.reset();
        string text("to nobody");
        // The record is sent at endofrecord; the write fails instead of raising SIGPIPE.
        EXPECT_TRUE(e.writer->route(text));
        EXPECT_EQ(e.writer->endofrecord(1), 0);
    }
}

// --- MemoryStream ------------------------------------------------------------------------------------------

TEST(MemoryStreamTest, RoundTripRewindAndPayload) {
    MemoryStream m;
    EXPECT_TRUE(m.encoding());
    int a = 0x01020304;
    string s("abcde");
    // An int of 4, a length word of 4, 5 letters and 3 bytes of padding make the 16 in the first
    // mark; the second record is one int of 4. With two marks that is 28 bytes, of which payload()
    // keeps 20.
    ASSERT_TRUE(m.route(a) && m.route(s) && m.endofrecord(1));
    int b = 9;
    ASSERT_TRUE(m.route(b) && m.endofrecord(1));
    // Record marks: last-fragment bit and length, before each record.
    const std::vector<unsigned char> expected = {0x80, 0,   0,   16, 1, 2, 3,    4, 0, 0, 0, 5, 'a', 'b',
                                                 'c',  'd', 'e', 0,  0, 0, 0x80, 0, 0, 4, 0, 0, 0,   9};
    EXPECT_EQ(m.bytes(), expected);
    const std::vector<unsigned char> payload = {1,   2,   3,   4, 0, 0, 0, 5, 'a', 'b',
                                                'c', 'd', 'e', 0, 0, 0, 0, 0, 0,   9};
    EXPECT_EQ(MemoryStream::payload(m.bytes()), payload);

    // The first rewind turns a written stream into a reading one; the second starts over after the
    // end was reached, and must give the same values.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        m.rewind();
        EXPECT_TRUE(m.decoding());
        int a2 = 0, b2 = 0;
        string s2;
        ASSERT_TRUE(m.route(a2) && m.route(s2));
        EXPECT_EQ(a2, a);
        EXPECT_EQ(s2, "abcde");
        ASSERT_TRUE(m.skiprecord());
        ASSERT_TRUE(m.route(b2));
        EXPECT_EQ(b2, 9);
        // Moving past the last record still succeeds; it is the route after it that finds nothing.
        EXPECT_TRUE(m.skiprecord());
        EXPECT_EQ(m.route(b2), 0);
    }
}

TEST(MemoryStreamTest, TextsAcrossBufferAndFragmentBoundaries) {
    // Texts of every length from 0 to 40 fall on every offset of the 4096-byte buffers and fragments.
    MemoryStream m;
    std::vector<std::string> sent;
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 40 and are padded to whole words, so an entry with its length word
        // and marker takes 8 to 48 bytes. All 3000 come to about 88 KB, more than twenty buffers.
        std::string text(static_cast<size_t>(i % 41), static_cast<char>('a' + i % 26));
        string s(text.c_str(), static_cast<int>(text.size()));
        ASSERT_TRUE(m.route(s));
        int marker = i;
        ASSERT_TRUE(m.route(marker));
        sent.push_back(text);
    }
    ASSERT_TRUE(m.endofrecord(1));
    m.rewind();
    for (int i = 0; i < 3000; ++i) {
        // Every pass decodes into a long text, so shorter and empty ones must fully replace it.
        string s("previous value, long enough to live on the heap");
        int marker = -1;
        ASSERT_TRUE(m.route(s) && m.route(marker)) << i;
        ASSERT_EQ(std::string(s.data(), static_cast<size_t>(s.length())), sent[static_cast<size_t>(i)]);
        ASSERT_EQ(marker, i);
    }
}

TEST(MemoryStreamTest, PayloadJoinsFragments) {
    MemoryStream m;
    string big(std::string(9000, 'q').c_str());
    ASSERT_TRUE(m.route(big) && m.endofrecord(1));
    EXPECT_GT(m.bytes().size(), 9004u + 4u);  // more than one record mark
    std::vector<unsigned char> p = MemoryStream::payload(m.bytes());
    ASSERT_EQ(p.size(), 9004u);
    // 9000 is 0x2328, so the length word ends in 0x28. As 9000 divides by four there is no
    // padding, and the last payload byte is a letter.
    EXPECT_EQ(p[3], 9000 & 0xff);
    EXPECT_EQ(p[4], 'q');
    EXPECT_EQ(p.back(), 'q');
}

// The opaque route writes what the library's xdr_opaque writes, bytes and zero padding, for every length
// up to two words, reads it back whole, and fails on a buffer cut short in the data or in the padding.
TEST(XdrOpaque, SameWireAsTheLibraryAndCutShortFails) {
    for (u_int length = 0; length <= 8; ++length) {
        std::string data = std::string("abcdefgh").substr(0, length);
        char ours[16];
        char theirs[16];
        // The fill is not zero, so padding that was counted but never written would differ from
        // the library's.
        std::memset(ours, 0x55, sizeof ours);
        std::memset(theirs, 0x55, sizeof theirs);
        XDR a;
        XDR b;
        xdrmem_create(&a, ours, sizeof ours, XDR_ENCODE);
        xdrmem_create(&b, theirs, sizeof theirs, XDR_ENCODE);
        ASSERT_TRUE(kz_xdr_opaque(&a, data.data(), length)) << length;
        ASSERT_TRUE(xdr_opaque(&b, data.data(), length)) << length;
        ASSERT_EQ(xdr_getpos(&a), xdr_getpos(&b)) << length;
        const u_int written = xdr_getpos(&a);
        EXPECT_EQ(std::string(ours, written), std::string(theirs, written)) << length;

        std::string back(length, '\0');
        XDR r;
        xdrmem_create(&r, ours, written, XDR_DECODE);
        EXPECT_TRUE(kz_xdr_opaque(&r, back.data(), length)) << length;
        EXPECT_EQ(back, data);
        if (written > 0) {
            XDR cut;
            // One byte short: for length 5, 7 of 8 bytes remain and the padding fails; for length
            // 4, 3 remain and the data itself fails.
            xdrmem_create(&cut, ours, written - 1, XDR_DECODE);
            EXPECT_FALSE(kz_xdr_opaque(&cut, back.data(), length)) << length;
        }
    }
}

}  // namespace
