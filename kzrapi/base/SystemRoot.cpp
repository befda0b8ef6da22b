#include "kzrapi/base/SystemRoot.h"

#include <mutex>

namespace {

std::mutex& root_lock() {
    static std::mutex m;
    return m;
}

// Never destroyed: readers may run while the process exits.
string& root_text() {
    static string* root = new string("/");
    return *root;
}

}  // namespace

string kz_system_root() {
    std::lock_guard<std::mutex> lk(root_lock());
    return root_text();
}

void kz_set_system_root(const string& dir) {
    string r = dir.empty() ? string("/") : dir;
    // "/tmp/fx/" and "/tmp/fx" name the same root.
    while (r.length() > 1 && r[r.length() - 1] == '/') {
        r = string(r.data(), r.length() - 1);
    }
    std::lock_guard<std::mutex> lk(root_lock());
    root_text() = r;
}

string kz_system_path(const char* path) {
    string root = kz_system_root();
    if (root == "/") {
        return string(path);
    }
    return root + path;
}
