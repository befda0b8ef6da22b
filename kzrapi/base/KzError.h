// The framework's error object: a code, a severity, the message (plain, or in catalog form with flags, set,
// number and default text) and the error that caused it, so that errors chain from the outermost to the
// first cause. explain() gives the whole chain as text.
//
// Throwing: both forms work and are used by the callers.
//     throw new KzError(1, 1, nullptr, "RELEASEDIR not specified in config file, aborting\n");
//     catch (KzError* e) { e->explain(1); delete e; }
// or by value (throw KzError(...); catch (KzError& e)). KzError is also a std::exception whose what() is the
// outermost message.
//
// The message is formatted when the error is made (positional conversions work; a catalog form takes its
// text from the default printer's catalog as dprintfx does). An error owns the error it was chained to.
#pragma once

#include <exception>
#include <type_traits>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzstring.h"

class KzError : public std::exception {
public:
    // Code 1, severity 1, no earlier error.
    template <typename Text, typename... Args>
    requires(!std::is_integral_v<Text> &&
             std::is_convertible_v<Text, const char*>) explicit KzError(Text format, Args... args)
        : KzError(1, 1, nullptr, format, args...) {}

    // previous: the error that caused this one (taken over; may be null).
    template <typename Text, typename... Args>
    requires(!std::is_integral_v<Text> && std::is_convertible_v<Text, const char*>)
        KzError(int code, int severity, KzError* previous, Text format, Args... args)
        : code_(code), severity_(severity), flags_(D_ALWAYS), previous_(previous) {
        check_args<Args...>();
        text_ = build(flags_, 0, 0, static_cast<const char*>(format), args...);
    }

    // Catalog form: flags with D_CATALOG (for example 0x82), set and number in the message catalog, the
    // default text and its arguments. The code is 1.
    template <typename Text, typename... Args>
    requires(!std::is_integral_v<Text> && std::is_convertible_v<Text, const char*>)
        KzError(DebugFlags flags, int severity, KzError* previous, int set, int number, Text default_text,
                Args... args)
        : code_(1),
          severity_(severity),
          flags_(flags | D_CATALOG),
          set_(set),
          number_(number),
          previous_(previous) {
        check_args<Args...>();
        text_ = build(flags_, set, number, static_cast<const char*>(default_text), args...);
    }

    KzError(const KzError& other);
    KzError(KzError&& other) noexcept;
    KzError& operator=(const KzError& other);
    KzError& operator=(KzError&& other) noexcept;
    ~KzError() override;

    int code() const { return code_; }
    void set_code(int code) { code_ = code; }
    int severity() const { return severity_; }
    DebugFlags flags() const { return flags_; }
    int set() const { return set_; }
    int number() const { return number_; }
    // The formatted message of this error alone.
    const string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    // The error that caused this one, or null.
    const KzError* previous() const { return previous_; }
    KzError* previous() { return previous_; }
    // Replaces (and deletes) the earlier error.
    void setPrevious(KzError* previous);
    // Gives up the earlier error to the caller.
    KzError* releasePrevious();
    // Number of errors in the chain, this one included.
    int depth() const;

    // The messages of the chain, outermost first, each on a line of its own. With print non-zero the lines
    // are also logged (under each error's flags).
    string explain(int print = 0) const;
    // The same for an error handle that may be null (then the text is empty).
    static string explain(const KzError* error, int print);

private:
    template <typename... Args>
    static constexpr void check_args() {
        static_assert((std::is_trivially_copyable_v<Args> && ...),
                      "KzError arguments pass through '...': give texts as const char* (string::data())");
    }
    static string build(DebugFlags flags, int set, int number, const char* format, ...);

    int code_ = 1;
    int severity_ = 1;
    DebugFlags flags_ = D_ALWAYS;
    int set_ = 0;
    int number_ = 0;
    string text_;
    KzError* previous_ = nullptr;
};
