// The machine expressions of run policies, evaluated against a machine and the variables of a context.
#include <gtest/gtest.h>

#include "kzrapi/model/Expression.h"
#include "kzrapi/model/KzMachine.h"

namespace {

TEST(Expression, TruthOfMachineExpressions) {
    KzMachine m("node1");
    m.set_load_average(0.75);
    m.set_keyboard_idle(900);
    m.set_real_memory(4096);
    m.set_opsys("Linux");
    Context extra;
    extra.set_variable("Owner", Element::allocate_string("alice"));
    struct Case {
        const char* expression;
        int rc;
        int value;
    };
    const Case cases[] = {
        {"T", 0, 1},
        {"false", 0, 0},
        {"LoadAvg < 1.0 && KeyboardIdle > 15 * 60 - 1", 0, 1},
        {"(LoadAvg >= 1) || !(Memory == 4096)", 0, 0},
        {"opsys == \"LINUX\"", 0, 1},
        {"Owner != \"bob\" && Memory / 2 == 2048", 0, 1},
        {"-LoadAvg < 0", 0, 1},
        // Cannot be evaluated: an unknown name, a text where a number is needed, a division by zero,
        // a syntax fault, nothing at all.
        {"NoSuchThing > 1", -1, 7},
        {"OpSys + 1 > 0", -1, 7},
        {"Memory / 0 > 1", -1, 7},
        {"LoadAvg <", -1, 7},
        {"(T", -1, 7},
        {"T F", -1, 7},
        {"\"text\"", -1, 7},
        {"", -1, 7},
        {"Memory =", -1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        int value = 7;
        EXPECT_EQ(evaluate_bool(c.expression, &value, &m, &extra), c.rc);
        EXPECT_EQ(value, c.value);
    }
    // Nesting deeper than the evaluator follows cannot be evaluated.
    std::string deep = std::string(1000, '(') + "T" + std::string(1000, ')');
    int value = 7;
    EXPECT_EQ(evaluate_bool(deep.c_str(), &value, &m), -1);
    EXPECT_EQ(evaluate_bool((std::string(1000, '!') + "T").c_str(), &value, &m), -1);
}

}  // namespace
