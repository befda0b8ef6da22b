// A sub-folder that reaches above itself: the fault the sub-folder layer check must report.
#pragma once

#include "daemon/high/High.h"
