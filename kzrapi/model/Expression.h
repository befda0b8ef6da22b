// The machine expressions of run policies (START, SUSPEND, CONTINUE, VACATE, KILL) and their evaluation.
//
// The language: numbers (12, 0.5), texts in double quotes ("LINUX"), the truth values T, TRUE, F, FALSE
// (any case), names of attributes, parentheses, and the operators, loosest first:
//     ||   &&   !   == != < <= > >=   + -   * /   unary -
// A name is looked up in the contexts given, in their order, through Context::fetch(name) (a machine
// answers LoadAvg, KeyboardIdle, Memory ..., KzMachine.h); the first that knows it gives its value.
// Numbers compare as numbers; texts compare with texts, without regard to case. A truth value is a number
// (0 false, anything else true).
//
// evaluate_bool answers 0 and sets *value to 1 or 0 when the expression has a truth value; -1 (and leaves
// *value alone) when it cannot be evaluated: a syntax fault, a name no context knows, a text where a
// number is needed (or the other way round), a division by zero. An empty expression cannot be evaluated.
#pragma once

#include "kzrapi/base/kzstring.h"

class Context;

int evaluate_bool(const string& expression, int* value, Context* first, Context* second = nullptr,
                  Context* third = nullptr);
