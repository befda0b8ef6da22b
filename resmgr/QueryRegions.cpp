/*
 * Answers a region query by walking the configured region names, looking up each record through
 * region_managers and routing it under a temporary command word. The ending integer closes the
 * answer whether or not regions were asked for.
 */
#include "resmgr/QueryRegions.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/CmdParms.h"
#include "kzrapi/thread/Thread.h"
#include "resmgr/RegionManagers.h"

QueryRegions::QueryRegions(NetRecordStream* stream, Machine* peer) : UserCommand(207, stream, peer) {}

void QueryRegions::set_thread_control() {
    Thread::loseControl();
}

void QueryRegions::do_command() {
    dprintfx(D_SCHEDULER, "Got Query regions command\n");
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
    takeSelection(parms);
    stream_->encode();
    // Other flags may be set beside Q_ALL, unlike in QueryMachines, which compares for equality.
    if (flags_ & Q_ALL) {
        unsigned int word = stream_->command();
        // The low byte 0xcf is 207, this transaction's code. The former word is restored before
        // the ending integer goes out.
        stream_->set_command(0xc80000cf);
        for (const string& name : region_managers::configured_regions()) {
            Ref<KzRegion> region = region_managers::configured_region(name);
            // A name whose stanza can't be found, or an empty name, yields no record and is passed
            // over.
            if (!region) {
                continue;
            }
            dprintfx(D_SCHEDULER, "kzrstatus: send region %s\n", name.data());
            Element* e = region.get();
            if (!stream_->route(e)) {
                dprintfx(D_ALWAYS, "Cannot send region %s\n", name.data());
                break;
            }
        }
        stream_->set_command(word);
        dprintfx(D_ALWAYS, "kzrstatus: All regions sent\n");
    } else {
        dprintfx(D_ALWAYS, "Unknown query regions command type\n");
    }
    send_ending_integer();
}
