/*
 * Writes log text under a size limit: dprintfx and dcopy hand it to write_locked, which has
 * make_room rotate or empty a full file, then writes and flushes. size_ is a running count, taken
 * from the file on opening and raised by each write, so the limit is checked without asking the
 * system. The public methods here take *lock_ themselves, while make_room and write_locked expect
 * it to be held.
 */
#include "kzrapi/base/LogFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

PrinterToLogFile::PrinterToLogFile(const char* path, long long max_size, int trunc_on_open)
    : PrinterToFile(nullptr, path, 1, true),
      max_size_(max_size < 0 ? 0 : max_size),
      trunc_on_open_(trunc_on_open) {
    open(path);
}

PrinterToLogFile::~PrinterToLogFile() = default;

// Nothing is rotated here; a lower limit takes effect with the next write.
void PrinterToLogFile::set_max_size(long long max_size) {
    std::lock_guard<std::mutex> g(*lock_);
    max_size_ = max_size < 0 ? 0 : max_size;
}

int PrinterToLogFile::open(const char* path) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    // The new file is opened before the old stream is closed, so a failure leaves the current log
    // in use.
    FILE* fp = std::fopen(path, trunc_on_open_ ? "w" : "a");
    if (fp == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> g(*lock_);
    if (fp_ != nullptr) {
        std::fclose(fp_);
    }
    fp_ = fp;
    path_ = path;
    name_ = path;
    struct stat st;
    // In append mode the text already in the file counts towards the limit.
    size_ = (fstat(fileno(fp), &st) == 0) ? st.st_size : 0;
    return 0;
}

std::atomic<bool> PrinterToLogFile::keep_old_generation{true};

void PrinterToLogFile::make_room(long long bytes) {
    // With a limit of 100 and 90 bytes in the file, 10 more fit exactly, while 20 more start a new
    // file.
    if (max_size_ <= 0 || size_ == 0 || size_ + bytes <= max_size_) {
        return;
    }
    std::string old = std::string(path_.c_str()) + ".old";
    // Flushed first, so that closing this stream later has nothing left to write into an emptied
    // file.
    std::fflush(fp_);
    if (!keep_old_generation.load()) {
        if (FILE* fp = std::fopen(path_.c_str(), "w")) {
            std::fclose(fp_);
            fp_ = fp;
            size_ = 0;
        }
        return;
    }
    // rename replaces an earlier ".old", and fp_ follows the file to its new name.
    if (std::rename(path_.c_str(), old.c_str()) != 0) {
        // Keep writing to the full file rather than lose messages; the next message tries again.
        return;
    }
    FILE* fp = std::fopen(path_.c_str(), "w");
    if (fp == nullptr) {
        // The renamed file is still open: go on writing there.
        return;
    }
    std::fclose(fp_);
    fp_ = fp;
    size_ = 0;
}

int PrinterToLogFile::write_locked(const char* data, long long length) {
    if (fp_ == nullptr) {
        return -1;
    }
    make_room(length);
    size_t w = std::fwrite(data, 1, length, fp_);
    std::fflush(fp_);
    size_ += static_cast<long long>(w);
    return static_cast<int>(w);
}

int PrinterToLogFile::dprintfx(string* text) {
    int n = -1;
    if (text != nullptr) {
        std::lock_guard<std::mutex> g(*lock_);
        n = write_locked(text->data(), text->length());
    }
    // The text is owned here and freed on every path, also when nothing was written.
    delete text;
    return n;
}

int PrinterToLogFile::dcopy(const char* path) {
    if (path == nullptr) {
        return -1;
    }
    FILE* in = std::fopen(path, "r");
    if (in == nullptr) {
        return -1;
    }
    // The whole file is read before the lock is taken: other writers do not wait for it, and a
    // read error appends nothing.
    std::string content;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        content.append(buf, n);
    }
    bool ok = !std::ferror(in);
    std::fclose(in);
    if (!ok) {
        return -1;
    }
    std::lock_guard<std::mutex> g(*lock_);
    if (content.empty()) {
        return 0;
    }
    return write_locked(content.data(), static_cast<long long>(content.size()));
}

void PrinterToLogFile::flushPrint() {
    std::lock_guard<std::mutex> g(*lock_);
    if (fp_ != nullptr) {
        std::fflush(fp_);
    }
}
