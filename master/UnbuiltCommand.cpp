/*
 * Answers a table entry that has no working command behind it by logging the sender and the
 * reason, then setting status to 0; a null stream or null data falls back to fixed texts.
 */
#include "master/UnbuiltCommand.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/net/CommandTable.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/security/PeerIdentity.h"

void UnbuiltCommand::do_command() {
    const unsigned int word = stream_ != nullptr ? stream_->command() : 0;
    // The table is keyed by the low 24 bits of the command word, so 0x0100000e is looked up as 14.
    const int code = static_cast<int>(word & 0xffffffu);
    const char* name = NetProcess::theNetProcess != nullptr
                           ? NetProcess::theNetProcess->commandTable().name(code)
                           : "Unknown Transaction";
    const char* missing = data() != nullptr ? static_cast<const char*>(data()) : "not built";
    string who = stream_ != nullptr ? PeerIdentity::of(*stream_).describe() : string("an unknown sender");
    dprintfx(D_ALWAYS, "%s: %s (%d) from %s is not carried out by this master yet (%s); refused.\n",
             dprintf_command(), name, code, who.data(), missing);
    status = 0;
}
