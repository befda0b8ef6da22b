/*
 * Carries the multicluster record of a job onto and off a stream in two forms. In the tagged form,
 * encode names the items to send, fetch turns the field behind an item number into an element, and
 * do_insert puts a received element back into its field. In the fast form, routeFastPath passes
 * the fields themselves in a fixed order with no numbers. Both forms cover the same sixteen
 * fields, so a new field has to be added to each of these four methods.
 */
#include "kzrapi/model/ClusterInfo.h"

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

namespace {

// These numbers are what identifies a field in the tagged form, so a number in use must keep its
// field; a new field takes a new number.
constexpr KZ_Specification kName = 321001;
constexpr KZ_Specification kSubmittingCluster = 321002;
constexpr KZ_Specification kSendingCluster = 321003;
constexpr KZ_Specification kDestinationCluster = 321004;
constexpr KZ_Specification kLeavingCluster = 321005;
constexpr KZ_Specification kRequestingHost = 321006;
constexpr KZ_Specification kSendingSchedd = 321007;
constexpr KZ_Specification kHomeScheddHost = 321008;
constexpr KZ_Specification kSubmittingUser = 321009;
constexpr KZ_Specification kMetricRequest = 321010;
constexpr KZ_Specification kMoveFlag = 321011;
constexpr KZ_Specification kTargetClusters = 321012;
constexpr KZ_Specification kOutboundPath = 321013;
constexpr KZ_Specification kInboundPath = 321014;
constexpr KZ_Specification kHostList = 321015;
constexpr KZ_Specification kReturnPort = 321016;

// The most names one of the record's lists may hold.
constexpr int kMaxNames = 1024;

// Reads a list item for do_insert. Null, an element that is no array, or a list of more than
// kMaxNames names gives 0: 1024 names are taken, 1025 are refused.
int take_names(Element* value, Vector<string>& out) {
    if (value == nullptr || value->type() != KZ_ARRAY) {
        return 0;
    }
    // The names are read into a local list first, so that a refused one leaves out as it was.
    Vector<string> names(0, 5);
    value->to_vector(names);
    if (names.size() > kMaxNames) {
        return 0;
    }
    out = names;
    return 1;
}

}  // namespace

ClusterInfo::ClusterInfo() : targetClusters(0, 5), outboundPath(0, 5), inboundPath(0, 5), hostList(0, 5) {}

int ClusterInfo::encode(KzStream& stream) {
    // The items go out in the order of this table. A number listed here also needs its case in
    // fetch, which otherwise answers null for it.
    static const KZ_Specification specs[] = {
        kName,           kSubmittingCluster, kSendingCluster, kDestinationCluster,
        kLeavingCluster, kRequestingHost,    kSendingSchedd,  kHomeScheddHost,
        kSubmittingUser, kMetricRequest,     kMoveFlag,       kTargetClusters,
        kOutboundPath,   kInboundPath,       kHostList,       kReturnPort};
    // The count is worked out from the table, here 16, so it follows when an entry is added.
    return route_variables(*this, stream, specs, static_cast<int>(sizeof specs / sizeof specs[0]),
                           "virtual int ClusterInfo::encode(KzStream&)");
}

// The sending side of the tagged form: each case must build the kind of element that the same case
// of do_insert reads, such as a string for element_string or an array for take_names.
Element* ClusterInfo::fetch(KZ_Specification specification) {
    switch (specification) {
        case kName:
            return Element::allocate_string(name);
        case kSubmittingCluster:
            return Element::allocate_string(submittingCluster);
        case kSendingCluster:
            return Element::allocate_string(sendingCluster);
        case kDestinationCluster:
            return Element::allocate_string(destinationCluster);
        case kLeavingCluster:
            return Element::allocate_string(leavingCluster);
        case kRequestingHost:
            return Element::allocate_string(requestingHost);
        case kSendingSchedd:
            return Element::allocate_string(sendingSchedd);
        case kHomeScheddHost:
            return Element::allocate_string(homeScheddHost);
        case kSubmittingUser:
            return Element::allocate_string(submittingUser);
        case kMetricRequest:
            return Element::allocate_int(metricRequest);
        case kMoveFlag:
            return Element::allocate_int(moveFlag);
        case kTargetClusters:
            return Element::allocate_array(targetClusters);
        case kOutboundPath:
            return Element::allocate_array(outboundPath);
        case kInboundPath:
            return Element::allocate_array(inboundPath);
        case kHostList:
            return Element::allocate_array(hostList);
        case kReturnPort:
            return Element::allocate_int(returnPort);
        default:
            return nullptr;
    }
}

// The receiving side of the tagged form, called with one item at a time. A field whose item never
// comes keeps its value, so on a new record returnPort stays -1 and the lists stay empty.
int ClusterInfo::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case kName:
            return element_string(value, name);
        case kSubmittingCluster:
            return element_string(value, submittingCluster);
        case kSendingCluster:
            return element_string(value, sendingCluster);
        case kDestinationCluster:
            return element_string(value, destinationCluster);
        case kLeavingCluster:
            return element_string(value, leavingCluster);
        case kRequestingHost:
            return element_string(value, requestingHost);
        case kSendingSchedd:
            return element_string(value, sendingSchedd);
        case kHomeScheddHost:
            return element_string(value, homeScheddHost);
        case kSubmittingUser:
            return element_string(value, submittingUser);
        case kMetricRequest:
            return element_int(value, metricRequest);
        case kMoveFlag:
            return element_int(value, moveFlag);
        case kTargetClusters:
            return take_names(value, targetClusters);
        case kOutboundPath:
            return take_names(value, outboundPath);
        case kInboundPath:
            return take_names(value, inboundPath);
        case kHostList:
            return take_names(value, hostList);
        case kReturnPort:
            return element_int(value, returnPort);
        default:
            // An unknown number counts as success, so that one extra item does not make the whole
            // record fail.
            return 1;
    }
}

// Position alone tells the fields apart here, so both ends must use exactly this order; swapping
// two strings would exchange their values without any error. The chain stops at the first field
// that fails and answers 0, with the fields after it not routed.
int ClusterInfo::routeFastPath(KzStream& s) {
    return s.route(name) && s.route(submittingCluster) && s.route(sendingCluster) &&
           s.route(destinationCluster) && s.route(leavingCluster) && s.route(requestingHost) &&
           s.route(sendingSchedd) && s.route(homeScheddHost) && s.route(submittingUser) &&
           s.route(metricRequest) && s.route(moveFlag) && s.route(targetClusters) && s.route(outboundPath) &&
           s.route(inboundPath) && s.route(hostList) && s.route(returnPort);
}
