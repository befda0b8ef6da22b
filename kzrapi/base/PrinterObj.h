// Printer objects: where a printer's text goes. A Printer (Printer.h) formats and filters messages and
// hands each finished text to its printer object.
#pragma once

#include <cstdio>
#include <mutex>

#include "kzrapi/base/kzstring.h"

template <class T>
class UiList;

class PrinterObj {
public:
    PrinterObj() = default;
    virtual ~PrinterObj();
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;

    // Writes the text and deletes it (the printer object owns it); returns the number of characters written,
    // -1 when nothing could be written.
    virtual int dprintfx(string* text) = 0;
    virtual FILE* get_fp() { return nullptr; }
    virtual void disablePrint() {}
    virtual void flushPrint() {}
    // Printer objects that queue messages hand them over or print them; the plain ones have no queue.
    virtual void dequeueMsgList(UiList<string>&) {}
    virtual void printQueues(UiList<string>&) {}
    // Copies the contents of the file at path into this output; -1 when not supported or not possible.
    virtual int dcopy(const char* path);
    // (Re)opens the output on path; 0 on success.
    virtual int open(const char* path);
    // True when the lines written here get the log prefix (time, thread).
    virtual bool stamps_lines() const { return false; }
};

// Writes to a stdio stream, under its own lock when it has one.
class PrinterToFile : public PrinterObj {
public:
    // owns_fp: the stream is closed with the printer object.
    PrinterToFile(FILE* fp, const char* name, int with_lock = 1, bool owns_fp = false);
    ~PrinterToFile() override;

    const string& getName() const { return name_; }
    FILE* get_fp() override { return fp_; }
    void flushPrint() override {}
    int dcopy(const char*) override { return -1; }
    int dprintfx(string* text) override;
    // Opens path for appending in place of the current stream.
    int open(const char* path) override;

protected:
    FILE* fp_;
    string name_;
    string path_;
    std::mutex* lock_;
    bool owns_fp_;
};

class PrinterToStdout : public PrinterToFile {
public:
    explicit PrinterToStdout(const char* name = "stdout") : PrinterToFile(stdout, name) {}
    int open(const char*) override { return 0; }
};

class PrinterToStderr : public PrinterToFile {
public:
    explicit PrinterToStderr(const char* name = "stderr") : PrinterToFile(stderr, name) {}
    int open(const char*) override { return 0; }
};
