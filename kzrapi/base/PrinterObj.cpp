/*
 * Writes finished texts to a stdio stream, under a mutex when the printer was built with one; the
 * base class versions of dcopy and open just answer -1. dprintfx deletes its text on every path,
 * written or not.
 */
#include "kzrapi/base/PrinterObj.h"

PrinterObj::~PrinterObj() = default;

int PrinterObj::dcopy(const char*) {
    return -1;
}

int PrinterObj::open(const char*) {
    return -1;
}

PrinterToFile::PrinterToFile(FILE* fp, const char* name, int with_lock, bool owns_fp)
    : fp_(fp), name_(name ? name : ""), lock_(with_lock ? new std::mutex : nullptr), owns_fp_(owns_fp) {}

PrinterToFile::~PrinterToFile() {
    if (owns_fp_ && fp_ != nullptr) {
        std::fclose(fp_);
    }
    delete lock_;
}

int PrinterToFile::dprintfx(string* text) {
    int n = -1;
    if (lock_) {
        lock_->lock();
    }
    if (fp_ != nullptr && text != nullptr) {
        size_t w = std::fwrite(text->data(), 1, text->length(), fp_);
        std::fflush(fp_);
        n = static_cast<int>(w);
    }
    if (lock_) {
        lock_->unlock();
    }
    delete text;
    return n;
}

int PrinterToFile::open(const char* path) {
    if (path == nullptr) {
        return -1;
    }
    // The new file is opened before the old stream is closed, so a failed open leaves the current
    // output working.
    FILE* fp = std::fopen(path, "a");
    if (fp == nullptr) {
        return -1;
    }
    if (lock_) {
        lock_->lock();
    }
    if (owns_fp_ && fp_ != nullptr) {
        std::fclose(fp_);
    }
    fp_ = fp;
    owns_fp_ = true;
    path_ = path;
    if (lock_) {
        lock_->unlock();
    }
    return 0;
}
