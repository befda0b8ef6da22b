/*
 * Formats one printf-style message and sends it to syslog with the program name, record id and
 * source position.
 */
#include "kzrapi/base/ErrorLog.h"

#include <syslog.h>

#include <cstdarg>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"

void ZorixErrorLog(unsigned int record, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    string text = kz_vformat(format, ap);
    va_end(ap);
    const char* base = file;
    // Keeps what follows the last slash: "base/ErrorLog.cpp" gives "ErrorLog.cpp".
    for (const char* p = file; p != nullptr && *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    ::syslog(LOG_DAEMON | LOG_ERR, "%s[%08X] %s:%d: %s", dprintf_command(), record,
             base != nullptr ? base : "", line, text.data());
}
