/*
 * Carries the routing fields of a command between clusters, each as an item tagged with its own
 * number. encode passes the list of numbers to route_variables, fetch turns a number into an
 * element with the field's value, and do_insert stores an arriving element in the same field. The
 * three must agree: a new field needs its number in each of them, and a line in assign, or it is
 * lost on the way or in the copy.
 */
#include "kzrapi/model/RemoteCmdParms.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

constexpr KZ_Specification kIssuingCluster = 342001;
constexpr KZ_Specification kRemoteCluster = 342002;
constexpr KZ_Specification kIssuingUser = 342003;
constexpr KZ_Specification kOrigHost = 342004;
constexpr KZ_Specification kLocalInbound = 342005;
constexpr KZ_Specification kRemoteInbound = 342006;
constexpr KZ_Specification kTargetHost = 342007;
constexpr KZ_Specification kSocketPort = 342008;
constexpr KZ_Specification kOrigCmd = 342009;

}  // namespace

// Covers only the fields this class declares; nothing of the Context base is assigned.
void RemoteCmdParms::assign(const RemoteCmdParms& other) {
    issuingCluster = other.issuingCluster;
    remoteCluster = other.remoteCluster;
    issuingUser = other.issuingUser;
    origHostName = other.origHostName;
    localInboundSchedd = other.localInboundSchedd;
    remoteInboundSchedd = other.remoteInboundSchedd;
    targetHost = other.targetHost;
    socketPort = other.socketPort;
    origCmd = other.origCmd;
}

int RemoteCmdParms::encode(KzStream& stream) {
    static const KZ_Specification specs[] = {kIssuingCluster, kRemoteCluster, kIssuingUser,
                                             kOrigHost,       kLocalInbound,  kRemoteInbound,
                                             kTargetHost,     kSocketPort,    kOrigCmd};
    // The 9 is the length of specs written by hand, so it has to grow with the list.
    return route_variables(*this, stream, specs, 9, "virtual int RemoteCmdParms::encode(KzStream&)");
}

Element* RemoteCmdParms::fetch(KZ_Specification specification) {
    switch (specification) {
        case kIssuingCluster:
            return Element::allocate_string(issuingCluster);
        case kRemoteCluster:
            return Element::allocate_string(remoteCluster);
        case kIssuingUser:
            return Element::allocate_string(issuingUser);
        case kOrigHost:
            return Element::allocate_string(origHostName);
        case kLocalInbound:
            return Element::allocate_string(localInboundSchedd);
        case kRemoteInbound:
            return Element::allocate_string(remoteInboundSchedd);
        case kTargetHost:
            return Element::allocate_string(targetHost);
        case kSocketPort:
            return Element::allocate_int(socketPort);
        case kOrigCmd:
            return Element::allocate_int(origCmd);
        default:
            return nullptr;
    }
}

// Touches only the field its item names, so a field whose item does not arrive keeps its value,
// which for the two ints of a new record is -1.
int RemoteCmdParms::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kIssuingCluster:
            return element_string(value, issuingCluster);
        case kRemoteCluster:
            return element_string(value, remoteCluster);
        case kIssuingUser:
            return element_string(value, issuingUser);
        case kOrigHost:
            return element_string(value, origHostName);
        case kLocalInbound:
            return element_string(value, localInboundSchedd);
        case kRemoteInbound:
            return element_string(value, remoteInboundSchedd);
        case kTargetHost:
            return element_string(value, targetHost);
        case kSocketPort:
            return element_int(value, socketPort);
        case kOrigCmd:
            return element_int(value, origCmd);
        // An unknown number counts as success, so a peer that sends extra items is still
        // understood; 0 would report a failure.
        default:
            return 1;
    }
}
