/*
 * Evaluates a boolean expression in one pass over its text, computing values while it parses,
 * without building a tree. evaluate_bool sets up an Evaluator for one text; run descends from
 * orExpr through one method per precedence level down to primary, where numbers, quoted texts,
 * parentheses and names are read. The levels share the read position p_ and the flag failed_,
 * which once set stays set, so an Evaluator serves for a single run. Names are resolved through
 * the contexts, and the element found is copied into a Value and released at once.
 */
#include "kzrapi/model/Expression.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kzrapi/model/Context.h"

namespace {

// With text set, str holds the value; otherwise number does. Truth values are plain numbers, so (2
// > 1) + 1 gives 2.
struct Value {
    bool text = false;
    double number = 0;
    std::string str;
};

// A recursive-descent evaluator over the expression's text; any fault sets failed and the result is
// dropped.
class Evaluator {
public:
    // Both pointers are borrowed: the text and the array, which must have three entries (null ones
    // are skipped), have to outlive the evaluator.
    Evaluator(const char* text, Context* const* contexts) : p_(text), contexts_(contexts) {}

    // Text left over after the outermost level is a fault: 1 < 2 < 3 stops before the second <,
    // since comparison takes one operator, and run answers false.
    bool run(Value& out) {
        out = orExpr();
        skip();
        return !failed_ && *p_ == '\0';
    }

private:
    void skip() {
        while (*p_ != '\0' && std::isspace(static_cast<unsigned char>(*p_))) {
            ++p_;
        }
    }
    // Consumes op, or leaves p_ at the next character that is not a space, so that the caller can
    // try another operator there.
    bool accept(const char* op) {
        skip();
        size_t n = std::strlen(op);
        // strncmp stops at the end of the text, which may come before n characters.
        if (std::strncmp(p_, op, n) != 0) {
            return false;
        }
        // "<" must not take the "<" of "<=", nor "=" stand alone.
        if (n == 1 && (op[0] == '<' || op[0] == '>' || op[0] == '!') && p_[1] == '=') {
            return false;
        }
        p_ += n;
        return true;
    }
    Value fail() {
        failed_ = true;
        return Value();
    }
    bool truth(const Value& v) {
        if (v.text) {
            failed_ = true;
            return false;
        }
        return v.number != 0;
    }
    static Value boolean(bool b) {
        Value v;
        v.number = b ? 1 : 0;
        return v;
    }

    // The right side is parsed and checked even when the left one decides, since its text must be
    // consumed: T || X fails when no context knows X. A lone operand does not pass through truth,
    // so a text can come out of here.
    Value orExpr() {
        Value left = andExpr();
        while (!failed_ && accept("||")) {
            Value right = andExpr();
            bool l = truth(left);
            bool r = truth(right);
            left = boolean(l || r);
        }
        return left;
    }
    Value andExpr() {
        Value left = notExpr();
        while (!failed_ && accept("&&")) {
            Value right = notExpr();
            bool l = truth(left);
            bool r = truth(right);
            left = boolean(l && r);
        }
        return left;
    }
    // The operand of ! is a whole comparison: !1 == 2 means !(1 == 2) and gives 1.
    Value notExpr() {
        if (accept("!")) {
            // depth_ counts the open !, unary - and ( together, so the 201st level fails whatever
            // the mixture.
            if (++depth_ > kMaxDepth) {
                return fail();
            }
            Value v = notExpr();
            --depth_;
            return boolean(!truth(v));
        }
        return comparison();
    }
    Value comparison() {
        Value left = sum();
        static const char* const kOps[] = {"==", "!=", "<=", ">=", "<", ">"};
        for (const char* op : kOps) {
            if (failed_ || !accept(op)) {
                continue;
            }
            Value right = sum();
            if (failed_ || left.text != right.text) {
                return fail();
            }
            // c is negative, zero or positive as left sorts before, with or after right, for texts
            // and numbers alike. For 3 >= 3, c is 0 and the test c >= 0 gives 1.
            int c;
            if (left.text) {
                c = strcasecmp(left.str.c_str(), right.str.c_str());
            } else {
                c = left.number < right.number ? -1 : (left.number > right.number ? 1 : 0);
            }
            switch (op[0]) {
                case '=':
                    return boolean(c == 0);
                case '!':
                    return boolean(c != 0);
                case '<':
                    return boolean(op[1] == '=' ? c <= 0 : c < 0);
                default:
                    return boolean(op[1] == '=' ? c >= 0 : c > 0);
            }
        }
        return left;
    }
    // A loop, not recursion, so that operators group from the left: 7 - 2 - 1 is (7 - 2) - 1 = 4.
    // The same holds for product.
    Value sum() {
        Value left = product();
        for (;;) {
            bool plus = accept("+");
            if (!plus && !accept("-")) {
                return left;
            }
            Value right = product();
            if (failed_ || left.text || right.text) {
                return fail();
            }
            left.number = plus ? left.number + right.number : left.number - right.number;
        }
    }
    Value product() {
        Value left = unary();
        for (;;) {
            bool times = accept("*");
            if (!times && !accept("/")) {
                return left;
            }
            Value right = unary();
            // A zero on the right is refused for / only; 5 * 0 passes.
            if (failed_ || left.text || right.text || (!times && right.number == 0)) {
                return fail();
            }
            left.number = times ? left.number * right.number : left.number / right.number;
        }
    }
    Value unary() {
        if (accept("-")) {
            if (++depth_ > kMaxDepth) {
                return fail();
            }
            Value v = unary();
            --depth_;
            if (v.text) {
                return fail();
            }
            v.number = -v.number;
            return v;
        }
        return primary();
    }
    Value primary() {
        skip();
        if (accept("(")) {
            // Nesting is bounded, so that a hostile text cannot exhaust the stack.
            if (++depth_ > kMaxDepth) {
                return fail();
            }
            Value v = orExpr();
            --depth_;
            if (!accept(")")) {
                return fail();
            }
            return v;
        }
        if (*p_ == '"') {
            // There is no escape character: the text runs to the next double quote and so cannot
            // contain one.
            const char* start = ++p_;
            while (*p_ != '\0' && *p_ != '"') {
                ++p_;
            }
            if (*p_ != '"') {
                return fail();
            }
            Value v;
            v.text = true;
            v.str.assign(start, static_cast<size_t>(p_ - start));
            ++p_;
            return v;
        }
        if (std::isdigit(static_cast<unsigned char>(*p_)) || *p_ == '.') {
            char* end = nullptr;
            double d = std::strtod(p_, &end);
            // A lone '.' ends here, as strtod reads nothing from it. An exponent belongs to the
            // number: 1e3 is 1000.
            if (end == p_) {
                return fail();
            }
            p_ = end;
            Value v;
            v.number = d;
            return v;
        }
        if (std::isalpha(static_cast<unsigned char>(*p_)) || *p_ == '_') {
            const char* start = p_;
            while (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '_' || *p_ == '.') {
                ++p_;
            }
            return name(std::string(start, static_cast<size_t>(p_ - start)));
        }
        return fail();
    }
    // The truth words are tested before the contexts, so an attribute called T or False cannot be
    // reached. The first context that returns an element decides: if that is neither a text nor
    // convertible to a number, the run fails and later contexts are not asked.
    Value name(const std::string& n) {
        const char* s = n.c_str();
        if (strcasecmp(s, "T") == 0 || strcasecmp(s, "TRUE") == 0) {
            return boolean(true);
        }
        if (strcasecmp(s, "F") == 0 || strcasecmp(s, "FALSE") == 0) {
            return boolean(false);
        }
        for (int i = 0; i < 3; ++i) {
            Context* c = contexts_[i];
            if (c == nullptr) {
                continue;
            }
            Element* e = c->fetch(s);
            if (e == nullptr) {
                continue;
            }
            Value v;
            double d = 0;
            if (e->type() == KZ_STRING) {
                string t;
                e->to_string(t);
                v.text = true;
                v.str = t.data();
            } else if (e->to_float(d)) {
                v.number = d;
            } else {
                e->deallocate();
                return fail();
            }
            e->deallocate();
            return v;
        }
        return fail();
    }

    static constexpr int kMaxDepth = 200;

    const char* p_;
    Context* const* contexts_;
    bool failed_ = false;
    int depth_ = 0;
};

}  // namespace

int evaluate_bool(const string& expression, int* value, Context* first, Context* second, Context* third) {
    Context* contexts[3] = {first, second, third};
    Evaluator e(expression.data(), contexts);
    Value result;
    // A text as the final result has no truth value, so "LINUX" alone gives -1, while "LINUX" ==
    // "linux" gives 1.
    if (expression.empty() || !e.run(result) || result.text) {
        return -1;
    }
    // A caller that only wants to know whether the expression can be evaluated may pass null.
    if (value != nullptr) {
        *value = result.number != 0 ? 1 : 0;
    }
    return 0;
}
