// The master reads its log excerpts with the framework's read_log_tail.
#pragma once

#include "kzrapi/base/LogTail.h"
