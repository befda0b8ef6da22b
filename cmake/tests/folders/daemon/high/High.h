// A sub-folder above "low"; it may include the one below it.
#pragma once

#include "daemon/low/Low.h"
