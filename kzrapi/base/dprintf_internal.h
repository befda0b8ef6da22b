// Shared between the logging sources of this module; not for other modules.
#pragma once

#include <cstdarg>
#include <shared_mutex>

#include "kzrapi/base/dprintf.h"

class Printer;

namespace kz_dprintf_detail {
// Guards the default printer: shared while a message is printed, exclusive while the default changes.
std::shared_mutex& default_lock();
// The default printer; read and written under default_lock().
Printer*& default_slot();
// Mask used when no printer is the default.
DebugFlags process_mask();
void set_process_mask(DebugFlags mask);
// Formats a message: with D_CATALOG in flags the default printer's catalog text of (set, number) when it
// matches format, else format itself.
string vformat_catalog(DebugFlags flags, int set, int number, const char* format, va_list ap);
}  // namespace kz_dprintf_detail
