#include "resmgr/QueryRegions.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/thread/Thread.h"

QueryRegions::QueryRegions(NetRecordStream* stream, Machine* peer) : UserCommand(207, stream, peer) {}

void QueryRegions::set_thread_control() {
    Thread::loseControl();
}

void QueryRegions::do_command() {
    dprintfx(D_TRANSACTION, "@@@ QueryRegions\n");
    QueryParms parms(0);
    Element* target = &parms;
    stream_->decode();
    if (!Element::route_decode(*stream_, target)) {
        dprintfx(D_ALWAYS, "QueryRegions cannot receive QueryParms.\n");
        status = 0;
        return;
    }
    initialize_for_usercommand(&parms);
    stream_->encode();
    // No region has an active region manager known here: the answer is the ending integer alone.
    send_ending_integer();
}
