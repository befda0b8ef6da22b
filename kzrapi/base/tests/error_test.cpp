/*
 * Exercises error chains: how their text is joined, how they travel when thrown by pointer or by
 * value, and how a catalog on the default printer changes the wording. An outer error owns its
 * cause, so one delete or one scope exit ends the whole chain.
 */
#include <gtest/gtest.h>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/MsgCatalog.h"
#include "kzrapi/base/Printer.h"

namespace {
KzError* fail_open() {
    return new KzError(2, 1, nullptr, "cannot open the job queue file '%s': %s", "/q", "denied");
}
}  // namespace

TEST(KzError, ChainExplainsOutermostFirst) {
    KzError* cause = fail_open();
    KzError* outer =
        new KzError(1, 1, cause, "%s: Cannot create job queue.", "KzError* KwDaemon::createJobQueue()");
    EXPECT_EQ(outer->depth(), 2);
    EXPECT_EQ(outer->previous(), cause);
    EXPECT_EQ(outer->previous()->code(), 2);
    EXPECT_STREQ(outer->explain().c_str(),
                 "KzError* KwDaemon::createJobQueue(): Cannot create job queue.\n"
                 "cannot open the job queue file '/q': denied\n");
    // A null chain is accepted and explains itself as empty text.
    EXPECT_STREQ(KzError::explain(nullptr, 0).c_str(), "");

    // By pointer, as the daemons throw it; explain(1) also logs the chain.
    LogCapture cap;
    try {
        throw outer;
    } catch (KzError* e) {
        e->explain(1);
        delete e;  // deletes the cause too
    }
    EXPECT_EQ(cap.count("Cannot create job queue."), 1);
    EXPECT_EQ(cap.count("denied"), 1);
}

TEST(KzError, ByValueCopiesTheChain) {
    KzError copy("outer %d", 1);
    {
        KzError original(3, 2, fail_open(), "%1$s failed (%2$d)", "step", 4);
        EXPECT_STREQ(original.what(), "step failed (4)");
        // The original and its cause end with this scope, so the checks below read only what the
        // assignment duplicated.
        copy = original;
    }
    EXPECT_EQ(copy.code(), 3);
    EXPECT_EQ(copy.severity(), 2);
    ASSERT_NE(copy.previous(), nullptr);
    EXPECT_STREQ(copy.previous()->text().c_str(), "cannot open the job queue file '/q': denied");
    try {
        throw copy;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "step failed (4)");
    }
}

TEST(KzError, CatalogFormTakesTheCatalogText) {
    KzError plain(0x82, 1, nullptr, 1, 14, "%1$s: 8393-020 Internal error: %2$s (file: %3$s line: %4$d).\n",
                  "prog", "inet_pton call failed", "f.cpp", 12);
    EXPECT_EQ(plain.flags(), 0x82u);
    EXPECT_EQ(plain.set(), 1);
    EXPECT_EQ(plain.number(), 14);
    EXPECT_STREQ(plain.text().c_str(),
                 "prog: 8393-020 Internal error: inet_pton call failed (file: f.cpp line: 12).\n");

    Printer printer(new PrinterToStderr);
    const char cat[] = "$set 1\n14 %4$d/%3$s: %2$s\n";
    // The size leaves out the array's closing NUL. The entry uses arguments 4, 3 and 2 in a new
    // order and drops argument 1, which is allowed because each keeps the type the default text
    // gives it.
    printer.setCatalog(MsgCatalog::parse(cat, sizeof cat - 1));
    Printer::setDefPrinter(&printer);
    KzError translated(0x82, 1, nullptr, 1, 14,
                       "%1$s: 8393-020 Internal error: %2$s (file: %3$s line: %4$d).\n", "prog",
                       "inet_pton call failed", "f.cpp", 12);
    // Uninstalling the printer before the text is read shows that the catalog wording was taken
    // while the error was being built.
    Printer::setDefPrinter(nullptr);
    EXPECT_STREQ(translated.text().c_str(), "12/f.cpp: inet_pton call failed");
}
