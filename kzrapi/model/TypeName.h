// The C++ name of a type ("KzMachine"), for the caller labels of reference traces.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "kzrapi/base/kzstring.h"

template <class T>
const char* kz_type_name() {
    static const string name = [] {
        int status = 0;
        char* demangled = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
        string text(status == 0 && demangled != nullptr ? demangled : typeid(T).name());
        std::free(demangled);
        return text;
    }();
    return name.data();
}
