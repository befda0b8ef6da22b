/*
 * Ends the record already begun on the stream; a null stream gives status 0.
 */
#include "kzrapi/net/EOTCmd.h"

#include "kzrapi/stream/KzStream.h"
#include "kzrapi/thread/Thread.h"

void EOTCmd::do_command() {
    status = stream_ != nullptr && stream_->endofrecord(1) ? 1 : 0;
}

void EOTCmd::set_thread_control() {
    Thread::loseControl();
}
