// A module that reaches above itself: the fault the module layer check must report.
#pragma once

#include "kzrapi/high/High.h"
