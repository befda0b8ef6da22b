/*
 * Runs the log printer against real files in a private temporary directory and reads them back.
 * Messages go through dprintfx, which depends on two process-wide things, the default printer and
 * the mask of enabled categories. LogTest therefore installs its printer in open_log and undoes
 * both in TearDown, while the plain Log tests start without a printer and must leave none behind.
 * The checks run from line layout and file switching through catalogs, the memory buffer and
 * parallel writers to the parsing of category names.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzrapi/base/Clock.h"
#include "kzrapi/base/LogFile.h"
#include "kzrapi/base/Printer.h"
#include "kzrapi/base/dprintf.h"

namespace {

// A file that cannot be opened gives empty text, the same as an empty file. Tests call this while
// the printer still has the log open, so they rely on a message having reached the file when
// dprintfx returns.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Newlines are dropped, and a last piece without one still counts as a line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        out.push_back(line);
    }
    return out;
}

// Splits a log line "MM/DD HH:MM:SS.uuuuuu [thread] text" into thread and text; false when it has another
// shape.
bool split_line(const std::string& line, std::string* thread, std::string* text) {
    // A 'd' in the shape stands for any digit and every other character for itself. The shape ends
    // with the bracket, so n is also where the thread name starts.
    const char* shape = "dd/dd dd:dd:dd.dddddd [";
    size_t n = std::strlen(shape);
    if (line.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // The cast is needed because isdigit is undefined for negative char values.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) {
            return false;
        }
    }
    // The first "] " after the prefix ends the thread name; later brackets belong to the text.
    size_t close = line.find("] ", n);
    if (close == std::string::npos) {
        return false;
    }
    *thread = line.substr(n, close - n);
    *text = line.substr(close + 2);
    return true;
}

// A log printer on a file of a private directory, installed as the default printer.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/kzbase_logXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ + "/Kelda.log";
    }
    // The default is withdrawn before the printer is deleted, so that no message can reach a
    // deleted object. printer_ may be null here, which delete accepts. The mask is cleared because
    // it would otherwise carry over into the next test.
    void TearDown() override {
        Printer::setDefPrinter(nullptr);
        delete printer_;
        dprintf_set_enabled(0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    // Opens log_ and makes its printer the default once initialize has succeeded. A failed ASSERT
    // leaves only this function, not the calling test; printer_ is set by then, so TearDown still
    // deletes it.
    void open_log(long long max_size, int trunc, const char* flags = "") {
        KzLogSettings s;
        s.path = log_.c_str();
        s.max_size = max_size;
        s.trunc_on_open = trunc;
        s.debug_flags = flags;
        printer_ = new KzPrinter();
        ASSERT_EQ(printer_->initialize(1, s), 0);
        Printer::setDefPrinter(printer_);
    }
    void write_file(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
    }

    std::string dir_;
    std::string log_;
    // Owned by the fixture. A test that deletes it early must set it back to null, or TearDown
    // would delete it twice.
    KzPrinter* printer_ = nullptr;
};

}  // namespace

TEST_F(LogTest, LinesCarryTimeThreadAndText) {
    open_log(0, 0);
    dprintf_set_thread_name("main");
    // This call holds one whole line and the start of another, which the next call finishes, so
    // two lines are expected in all.
    dprintfx(D_ALWAYS, "first %d\nsecond ", 1);
    dprintfx(D_ALWAYS, "continued\n");
    dprintf_set_thread_name(nullptr);
    std::vector<std::string> lines = lines_of(slurp(log_));
    ASSERT_EQ(lines.size(), 2u);
    std::string thread, text;
    ASSERT_TRUE(split_line(lines[0], &thread, &text)) << lines[0];
    EXPECT_EQ(thread, "main");
    EXPECT_EQ(text, "first 1");
    ASSERT_TRUE(split_line(lines[1], &thread, &text)) << lines[1];
    EXPECT_EQ(text, "second continued");  // a message that ends mid-line is continued without a new prefix
}

TEST_F(LogTest, TimestampComesFromTheInstalledClock) {
    // 400 whole days plus 123456 us. Only the fraction is compared, because the date and hour
    // depend on the local time zone.
    TestClock clock(86400LL * 1000000LL * 400 + 123456);
    kz_set_clock(&clock);
    open_log(0, 0);
    dprintfx(D_ALWAYS, "tick\n");
    // The clock is a local object, so it is uninstalled before it goes out of scope.
    kz_set_clock(nullptr);
    EXPECT_NE(slurp(log_).find(".123456 ["), std::string::npos) << slurp(log_);
}

TEST_F(LogTest, SizeLimitKeepsOneOlderGeneration) {
    const long long limit = 300;
    open_log(limit, 0);
    std::string old_path = log_ + ".old";
    for (int i = 0; i < 40; ++i) {
        dprintfx(D_ALWAYS, "message number %02d with some padding text\n", i);
        struct stat st;
        ASSERT_EQ(::stat(log_.c_str(), &st), 0);
        // Checked after each message, so the switch to a new file has to come before the write
        // that would pass the limit.
        EXPECT_LE(st.st_size, limit) << "after message " << i;
    }
    ASSERT_TRUE(exists(old_path));
    std::string current = slurp(log_);
    std::string older = slurp(old_path);
    // The newest message is in the current file, the ones just before it in the .old file, and nothing
    // else: the generation before the .old file is gone.
    EXPECT_NE(current.find("message number 39"), std::string::npos);
    EXPECT_EQ(older.find("message number 39"), std::string::npos);
    // Each message is 41 bytes even without its prefix, so 40 of them cannot fit into two files of
    // 300 bytes and the earliest must be gone.
    EXPECT_EQ(older.find("message number 00"), std::string::npos);
    size_t first_current = current.find("message number ");
    ASSERT_NE(first_current, std::string::npos);
    // "message number " is 15 characters long, so the two digits after it are the first number in
    // the current file. If that is 37, the .old file must hold 36, which shows that nothing was
    // lost at the switch.
    int n = std::stoi(current.substr(first_current + 15, 2));
    EXPECT_NE(older.find("message number " + std::string(n - 1 < 10 ? "0" : "") + std::to_string(n - 1)),
              std::string::npos);
    EXPECT_EQ(printer_->printerObj()->get_fp() != nullptr, true);
}

TEST_F(LogTest, OversizedMessageStartsAFreshFileAndIsKeptWhole) {
    open_log(100, 0);
    dprintfx(D_ALWAYS, "short\n");
    // 250 characters pass the limit of 100 on their own, so no switch can make room. Keeping the
    // message whole wins over the limit, and the earlier line moves to the .old file.
    std::string big(250, 'x');
    dprintfx(D_ALWAYS, "%s\n", big.c_str());
    EXPECT_NE(slurp(log_).find(big), std::string::npos);
    EXPECT_NE(slurp(log_ + ".old").find("short"), std::string::npos);
}

TEST_F(LogTest, TruncateOnOpen) {
    struct Case {
        int trunc;
        bool keeps_old_text;
    } cases[] = {{0, true}, {1, false}};
    for (const Case& c : cases) {
        // Each round begins with the same earlier text, closed before the printer opens the file.
        write_file(log_, "earlier run\n");
        open_log(0, c.trunc);
        dprintfx(D_ALWAYS, "this run\n");
        std::string text = slurp(log_);
        EXPECT_EQ(text.find("earlier run") != std::string::npos, c.keeps_old_text) << "trunc " << c.trunc;
        EXPECT_NE(text.find("this run"), std::string::npos);
        // Ends this round's printer so that the next one opens the file anew; the null keeps
        // TearDown from deleting it again.
        Printer::setDefPrinter(nullptr);
        delete printer_;
        printer_ = nullptr;
    }
}

TEST_F(LogTest, ReinitializeWithTheSameFileKeepsItOpen) {
    open_log(0, 1);
    dprintfx(D_ALWAYS, "before\n");
    KzLogSettings s;
    s.path = log_.c_str();
    // Truncation is asked for once more, yet "before" must survive: with an unchanged path the
    // file is kept and only the categories change.
    s.trunc_on_open = 1;
    s.debug_flags = "D_LOCKING";
    ASSERT_EQ(printer_->initialize(1, s), 0);
    dprintfx(D_LOCKING, "after\n");
    std::string text = slurp(log_);
    EXPECT_NE(text.find("before"), std::string::npos);
    EXPECT_NE(text.find("after"), std::string::npos);

    s.path = (dir_ + "/missing/dir/x.log").c_str();
    EXPECT_EQ(printer_->initialize(1, s), -1);
    dprintfx(D_ALWAYS, "still here\n");
    EXPECT_NE(slurp(log_).find("still here"), std::string::npos);
}

TEST_F(LogTest, DisabledCategoryWritesNothing) {
    open_log(0, 0);
    // open_log passed no categories, so just D_ALWAYS, D_ERROR and catalog messages get through.
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCKING));
    dprintfx(D_LOCKING, "lock %s\n", "x");
    dprintfx(D_XDR | D_ROUTE, "record\n");
    // A message without category bits matches nothing in the mask and is dropped.
    dprintfx(0, "no bits\n");
    EXPECT_EQ(slurp(log_), "");
    // Takes effect on the open printer at once; the log is not reopened.
    printer_->set_debug_flags("D_LOCKING");
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING));
    EXPECT_FALSE(dprintf_flag_is_set(D_XDR));
    dprintfx(D_LOCKING, "lock %s\n", "y");
    EXPECT_NE(slurp(log_).find("lock y"), std::string::npos);
    EXPECT_EQ(slurp(log_).find("lock x"), std::string::npos);
    // Catalog messages and errors are always enabled.
    dprintfx(0x80, 1, 1, "catalog only\n");
    dprintfx(D_ERROR, "error\n");
    EXPECT_NE(slurp(log_).find("catalog only"), std::string::npos);
    EXPECT_NE(slurp(log_).find("error"), std::string::npos);
    // A disabled printer writes nothing at all.
    printer_->disablePrint();
    dprintfx(D_ALWAYS, "silenced\n");
    EXPECT_EQ(slurp(log_).find("silenced"), std::string::npos);
}

TEST_F(LogTest, CatalogReplacesDefaultTextWhenItMatches) {
    std::string cat = dir_ + "/kelda.cat";
    // A doubled backslash and n put those two characters into the file, and the catalog reader
    // turns them into a newline. A backslash at the very end of a line continues the entry on the
    // next one, so entry 8 of set 32 holds two lines.
    write_file(cat,
               "# test catalog\n"
               "$set 31\n"
               "2 %4$s could not route %2$s (%3$ld) for %1$s\\n\n"
               "3 bad %1$d\\n\n"
               "$set 32\n"
               "8 line one\\n\\\n"
               "line two\\n\n");
    open_log(0, 0);
    ASSERT_EQ(printer_->catalog(cat.c_str(), "Kelda_schedd", 0), 0);
    // 0x83 contains the catalog bit 0x80, so a set and a message number come before the default
    // text. The catalog's wording reads the same four arguments in another order.
    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "prog", "JobStep", 5004L, "encode");
    dprintfx(0x83, 31, 3, "default kept for %1$s\n", "prog");  // catalog text reads an int: not used
    // Set 31 has no message 9, so the default text is formatted.
    dprintfx(0x83, 31, 9, "no entry %d\n", 9);
    dprintfx(0x83, 32, 8, "unused\n");
    std::string text = slurp(log_);
    EXPECT_NE(text.find("encode could not route JobStep (5004) for prog\n"), std::string::npos) << text;
    EXPECT_NE(text.find("default kept for prog\n"), std::string::npos);
    EXPECT_NE(text.find("no entry 9\n"), std::string::npos);
    EXPECT_NE(text.find("line one\n"), std::string::npos);
    EXPECT_NE(text.find("line two\n"), std::string::npos);
    EXPECT_EQ(text.find("unused"), std::string::npos);
    EXPECT_STREQ(kz_catgets(printer_->getCatalog(), 32, 8, "d"), "line one\nline two\n");
    // A missing number returns the caller's default.
    EXPECT_STREQ(kz_catgets(printer_->getCatalog(), 32, 99, "d"), "d");
}

TEST_F(LogTest, CatalogFoundThroughNlspath) {
    std::string sub = dir_ + "/C";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/kelda.cat", "$set 1\n1 found %1$s\n");
    // %N is replaced by the catalog name and %L by the locale. The first template leads nowhere,
    // so the search has to go on to the second, which becomes C/kelda.cat below the directory.
    std::string nls = "/nonexistent/%N:" + dir_ + "/%L/%N";
    setenv("NLSPATH", nls.c_str(), 1);
    setenv("LANG", "C", 1);
    MsgCatalog* c = MsgCatalog::open("kelda.cat", "kzrq");
    // Done before the assertions, so that a failure cannot leave the variable set for later tests.
    unsetenv("NLSPATH");
    ASSERT_NE(c, nullptr);
    // The line end that closes an entry is not part of its text, and the conversions come back
    // unformatted.
    EXPECT_STREQ(c->get(1, 1), "found %1$s");
    EXPECT_EQ(c->program(), "kzrq");
    // The caller owns the catalog that open() returns.
    delete c;
    EXPECT_EQ(MsgCatalog::open("no-such-catalog.cat"), nullptr);
}

TEST_F(LogTest, PositionalArgumentsInPlainMessages) {
    open_log(0, 0);
    dprintfx(D_ALWAYS, "%3$s %1$s %2$d\n", "b", 3, "a");
    EXPECT_NE(slurp(log_).find("a b 3\n"), std::string::npos);
}

TEST_F(LogTest, LogBufferKeepsCategoriesUntilDumped) {
    open_log(0, 0);
    // The two failures differ: -3 while no buffer has been set up, -4 when there is one but it
    // holds nothing.
    EXPECT_EQ(printer_->dumpLogsToFile(), -3);
    printer_->set_log_buffer(4096, D_XDR);
    // Buffering a category also enables it, since dprintfx would otherwise drop the message. It
    // still stays out of the file until the dump.
    EXPECT_TRUE(dprintf_flag_is_set(D_XDR));
    EXPECT_EQ(printer_->dumpLogsToFile(), -4);
    dprintfx(D_XDR, "buffered %d\n", 1);
    dprintfx(D_LOCKING, "neither\n");
    EXPECT_EQ(slurp(log_).find("buffered"), std::string::npos);
    EXPECT_EQ(printer_->dumpLogsToFile(), 0);
    std::string text = slurp(log_);
    EXPECT_NE(text.find("buffered 1"), std::string::npos);
    EXPECT_EQ(text.find("neither"), std::string::npos);
    // The dump emptied the buffer, so a second one finds nothing.
    EXPECT_EQ(printer_->dumpLogsToFile(), -4);

    // Only the latest messages stay within the buffer size.
    printer_->set_log_buffer(200, D_XDR);
    // The texts are 9 bytes each, 180 together, yet entry 00 must be pushed out of the 200: the
    // size covers more than the bare text.
    for (int i = 0; i < 20; ++i) {
        dprintfx(D_XDR, "entry %02d\n", i);
    }
    ASSERT_EQ(printer_->dumpLogsToFile(), 0);
    text = slurp(log_);
    EXPECT_NE(text.find("entry 19"), std::string::npos);
    EXPECT_EQ(text.find("entry 00"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
    // A limit this small makes the files switch while the writers are still running.
    open_log(4000, 0);
    const int threads = 4;
    const int per_thread = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, because the loop goes on changing it while the thread starts.
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                dprintfx(D_ALWAYS, "writer %d line %d end\n", t, i);
            }
        });
    }
    for (std::thread& th : pool) {
        // All writers must have ended before the files are read.
        th.join();
    }
    std::string all = slurp(log_ + ".old") + slurp(log_);
    int count = 0;
    for (const std::string& line : lines_of(all)) {
        std::string thread, text;
        int t, i;
        char end[8];
        ASSERT_TRUE(split_line(line, &thread, &text)) << line;
        // No name was set for these threads, so a number stands in the brackets; atol would give 0
        // for a word.
        EXPECT_GT(std::atol(thread.c_str()), 0) << line;
        EXPECT_EQ(std::sscanf(text.c_str(), "writer %d line %d %3s", &t, &i, end), 3) << line;
        EXPECT_STREQ(end, "end") << line;
        ++count;
    }
    EXPECT_GT(count, 0);
    // 4 * 300 = 1200 lines were written, but only the last two files remain, so fewer may be
    // found.
    EXPECT_LE(count, threads * per_thread);
}

TEST(Log, WithoutPrinterMessagesGoToStderr) {
    // A printer left behind by an earlier test would take the messages away from stderr.
    ASSERT_EQ(Printer::defPrinter(), nullptr);
    ::testing::internal::CaptureStderr();
    dprintfx(0x83, 1, 2, "%1$s: plain %2$d\n", "prog", 7);
    dprintfx(D_LOCKING, "hidden\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    // On stderr the text stands alone, without time or thread.
    EXPECT_EQ(err, "prog: plain 7\n");
}

TEST(Log, CaptureSeesMessagesAndCanEnableCategories) {
    ::testing::internal::CaptureStderr();
    {
        // The category is enabled for the lifetime of this object, hence the inner scope.
        LogCapture cap(D_REFCOUNT);
        EXPECT_TRUE(dprintf_flag_is_set(D_REFCOUNT));
        dprintfx(D_REFCOUNT, "+REF %s %d\n", "job", 2);
        dprintfx(D_ALWAYS, "plain\n");
        EXPECT_EQ(cap.count("+REF job 2"), 1);
        EXPECT_EQ(cap.messages().size(), 2u);
        EXPECT_EQ(cap.messages()[0].flags, D_REFCOUNT);
        cap.clear();
        EXPECT_FALSE(cap.contains("plain"));
    }
    EXPECT_FALSE(dprintf_flag_is_set(D_REFCOUNT));
    // What a capture enabled on its own is not shown on stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "plain\n");
}

TEST(Log, ParseAndNameFlags) {
    struct Case {
        const char* text;
        DebugFlags mask;
        const char* unknown;
    } cases[] = {
        {"D_LOCKING D_XDR", D_LOCKING | D_XDR, ""},
        {"d_locking,D_TRANSACTION", D_LOCKING | D_TRANSACTION, ""},
        {"0x20000 64", D_SCHEDULER | D_XDR, ""},
        {"D_ALL -D_XDR", D_ALL & ~D_XDR, ""},
        {"D_BOGUS D_STEP junk", D_STEP, "D_BOGUS junk"},
        {"0x80", 0, ""},  // the catalog bit is not a category
        {"", 0, ""},
    };
    // Names may be in either case and separated by blanks or commas, numbers may be hexadecimal or
    // decimal, and a leading minus removes a category. Words that fit none of this are collected,
    // separated by blanks.
    for (const Case& c : cases) {
        string unknown;
        EXPECT_EQ(dprintf_parse_flags(c.text, &unknown), c.mask) << c.text;
        EXPECT_STREQ(unknown.c_str(), c.unknown) << c.text;
    }
    // Bits without a name are written in hexadecimal, which the parser reads back, so a mask
    // survives the round trip.
    EXPECT_STREQ(dprintf_flags_text(D_LOCKING | D_XDR | 0x4).c_str(), "D_LOCKING D_XDR 0x4");
    EXPECT_EQ(dprintf_parse_flags(dprintf_flags_text(D_STEP | D_REFCOUNT | 0x8).c_str()),
              D_STEP | D_REFCOUNT | 0x8);
}

TEST(Log, SetEnabledWithoutPrinter) {
    dprintf_set_enabled(D_STEP);
    EXPECT_TRUE(dprintf_flag_is_set(D_STEP));
    // D_ALWAYS and D_ERROR are added to whatever mask is given, so even 0 leaves them on.
    EXPECT_EQ(dprintf_enabled(), D_STEP | D_ALWAYS | D_ERROR);
    dprintf_set_enabled(0);
    EXPECT_FALSE(dprintf_flag_is_set(D_STEP));
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS));
}

TEST(Log, PrinterReferenceCountAndDefault) {
    Printer* p = new Printer(new PrinterToStdout, D_STEP);
    EXPECT_EQ(p->get_ref("test"), 1);
    Printer::setDefPrinter(p);
    EXPECT_EQ(Printer::getDefPrinter(), p);
    EXPECT_TRUE(dprintf_flag_is_set(D_STEP));
    // The count goes from 1 to 2, so neither setting nor fetching the default took a reference.
    // The default alone does not keep a printer alive.
    EXPECT_EQ(p->get_ref(), 2);
    EXPECT_EQ(p->rel_ref(), 1);
    EXPECT_EQ(p->rel_ref("test"), 0);  // deleted; the default goes with it
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    EXPECT_FALSE(dprintf_flag_is_set(D_STEP));
}

TEST(Log, DcopyAppendsAnotherFile) {
    char tmpl[] = "/tmp/kzbase_dcopyXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    { std::ofstream(dir + "/starter.log") << "from the starter\n"; }
    KzPrinter p;
    KzLogSettings s;
    s.path = (dir + "/StarterLog").c_str();
    ASSERT_EQ(p.initialize(1, s), 0);
    // The result is the number of bytes copied: 16 characters and the newline. A missing source
    // gives -1.
    EXPECT_EQ(p.dcopy((dir + "/starter.log").c_str()), 17);
    EXPECT_EQ(p.dcopy((dir + "/none").c_str()), -1);
    // The bytes are taken over as they are, with no time or thread prefix.
    EXPECT_EQ(slurp(dir + "/StarterLog"), "from the starter\n");
    PrinterToFile plain(stdout, "stdout");
    // This printer type answers -1 even though the source exists.
    EXPECT_EQ(plain.dcopy((dir + "/starter.log").c_str()), -1);
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}
