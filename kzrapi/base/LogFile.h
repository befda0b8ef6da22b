// A process's log file: lines carry the log prefix, the file has a size limit, and a full file is renamed
// to "<name>.old" (one older generation is kept) before a new one is begun; with keep_old_generation off
// (the local master's ControlSavelogs, 112) a full file is emptied instead.
#pragma once

#include <atomic>

#include "kzrapi/base/PrinterObj.h"

class PrinterToLogFile : public PrinterToFile {
public:
    // max_size: bytes, 0 for no limit. trunc_on_open: an existing file is emptied when opened.
    PrinterToLogFile(const char* path, long long max_size, int trunc_on_open);
    ~PrinterToLogFile() override;

    // Whether a full file is kept as "<name>.old" (true, the default) or emptied.
    static std::atomic<bool> keep_old_generation;

    bool is_open() const { return fp_ != nullptr; }
    const string& path() const { return path_; }
    long long max_size() const { return max_size_; }
    void set_max_size(long long max_size);
    long long size() const { return size_; }

    // Writes the text, first starting a new file when the text would take the file over its limit. A single
    // text larger than the limit is written whole into a fresh file.
    int dprintfx(string* text) override;
    // Appends the contents of the file at path (for merging another log); the number of bytes copied or -1.
    int dcopy(const char* path) override;
    // Opens path (truncating it when the setting says so); 0 on success, -1 with errno set.
    int open(const char* path) override;
    void flushPrint() override;
    bool stamps_lines() const override { return true; }

private:
    void make_room(long long bytes);
    int write_locked(const char* data, long long length);

    long long max_size_;
    int trunc_on_open_;
    long long size_ = 0;
};
