// Shared between the logging sources of this module; not for other modules.
#pragma once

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
}  // namespace kz_dprintf_detail
