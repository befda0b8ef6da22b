/*
 * Moves a step's per-cluster attribute over streams and looks after the references it holds.
 * encode reads the stream's command word and sends tagged items, stopping at the first that fails;
 * on the receiving side decode fills the machine set and the two buffers in place, while insert
 * stores the state and the dispatch time. fetch offers the state, the dispatch time and the
 * machine set as elements, but not the buffers: encode and decode both pass those through
 * kz_route_buffer, so the two directions agree on the format.
 */
#include "schedd/KwClusterAttribute.h"

#include <cstdlib>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/NetStream.h"
#include "schedd/KwStep.h"

namespace {

constexpr unsigned int kQueryRoute = 0x2100001f;

const char* const kEncodeName = "virtual int KwClusterAttribute::encode(KzStream&)";
const char* const kFetchName = "virtual Element* KwClusterAttribute::fetch(KZ_Specification)";
const char* const kReleaseLabel = "KwClusterAttribute";

// One item the framework's way (tag, value), with the routing trace or the failure message.
int route_item(KwClusterAttribute& a, KzStream& stream, KZ_Specification spec) {
    if (a.route_variable(stream, spec)) {
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
                 static_cast<long>(spec), kEncodeName);
        return 1;
    }
    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(spec), static_cast<long>(spec), kEncodeName);
    return 0;
}

// A buffer: its number as an XDR int, then the buffer itself.
int route_buffer_item(KzStream& stream, KZ_Specification spec, KwClusterAttribute::Buffer& buffer) {
    int tag = spec;
    // The tag must go first because the reader picks its branch by it; when it fails, the && keeps
    // the buffer from being sent without one.
    if (stream.route(tag) && kz_route_buffer(stream, buffer)) {
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
                 static_cast<long>(spec), kEncodeName);
        return 1;
    }
    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(spec), static_cast<long>(spec), kEncodeName);
    return 0;
}

}  // namespace

int kz_route_buffer(KzStream& stream, KwClusterAttribute::Buffer& buffer) {
    auto* net = dynamic_cast<NetStream*>(&stream);
    if (net == nullptr) {
        return 0;
    }
    if (stream.encoding()) {
        datum d{buffer.data(), static_cast<int>(buffer.size())};
        return net->route(&d);
    }
    // A null pointer asks the XDR layer to allocate the bytes itself. A failed route returns
    // before buffer is touched, so its earlier contents stay.
    datum d{nullptr, 0};
    if (!net->route(&d)) {
        return 0;
    }
    buffer.assign(d.dptr, d.dptr + d.dsize);
    // The bytes were allocated by the XDR layer and buffer now has its own copy, so they go back
    // through free, not delete.
    std::free(d.dptr);
    return 1;
}

KwClusterAttribute::KwClusterAttribute() {
    // Received machines are this process's machines of those names.
    machines_.locateExisting = 1;
    // The set is a member that fetch hands out: the attribute's own reference keeps any discard of a
    // fetched value from deleting it.
    machines_.get_ref(kReleaseLabel);
}

KwClusterAttribute::~KwClusterAttribute() {
    clearMachines();
    // These two blocks only log; the optionals free their buffers when the members are destroyed
    // after this body.
    if (job_map_) {
        dprintfx(D_SCALEACROSS, "SA: Freeing job map buffer.\n");
    }
    if (cred_map_) {
        dprintfx(D_SCALEACROSS, "SA: Freeing cred map buffer.\n");
    }
    mCluster(nullptr);
}

Context* KwClusterAttribute::createNew() {
    return new KwClusterAttribute();
}

void KwClusterAttribute::clearMachines() {
    machines_.clearList();
}

void KwClusterAttribute::mCluster(KzMCluster* cluster) {
    if (cluster == mcluster_) {
        return;
    }
    // The new cluster is referenced before the old one is released, so that it survives even if
    // the old one held the last reference to it. Null, as the destructor passes, just releases.
    if (cluster != nullptr) {
        cluster->get_ref(kReleaseLabel);
    }
    if (mcluster_ != nullptr) {
        mcluster_->rel_ref(kReleaseLabel);
    }
    mcluster_ = cluster;
}

int KwClusterAttribute::encode(KzStream& stream) {
    unsigned int word = stream.command();
    if (word == KwStep::CLUSTER_ROUTE || word == Step::UNLOCKED_ROUTE) {
        if (!route_item(*this, stream, KZ_CLUSTER_ATTRIBUTE_STATE) ||
            !route_item(*this, stream, KZ_CLUSTER_ATTRIBUTE_MACHINES) ||
            !route_item(*this, stream, KZ_CLUSTER_ATTRIBUTE_DISPATCH_TIME)) {
            return 0;
        }
        // A buffer that was never set sends no tag at all. One that is set but holds zero bytes
        // still goes out, as tag 41503 and length 0, and decode then stores an empty buffer, so
        // jobMap() is non-null at the receiver.
        if (job_map_ && !route_buffer_item(stream, KZ_CLUSTER_ATTRIBUTE_JOB_MAP, *job_map_)) {
            return 0;
        }
        if (cred_map_ && !route_buffer_item(stream, KZ_CLUSTER_ATTRIBUTE_CRED_MAP, *cred_map_)) {
            return 0;
        }
        return 1;
    }
    if (word == kQueryRoute) {
        return route_item(*this, stream, KZ_CLUSTER_ATTRIBUTE_MACHINES);
    }
    return 1;
}

int KwClusterAttribute::decode(KZ_Specification spec, KzStream& stream) {
    switch (spec) {
        case KZ_CLUSTER_ATTRIBUTE_JOB_MAP:
        case KZ_CLUSTER_ATTRIBUTE_CRED_MAP: {
            // Reading into a local first keeps the member's earlier buffer when the route fails.
            Buffer b;
            if (!kz_route_buffer(stream, b)) {
                return 0;
            }
            (spec == KZ_CLUSTER_ATTRIBUTE_JOB_MAP ? job_map_ : cred_map_) = std::move(b);
            return 1;
        }
        case KZ_CLUSTER_ATTRIBUTE_MACHINES: {
            // Into the attribute's own set, whose machines are located by name.
            Element* target = &machines_;
            return Element::route_decode(stream, target);
        }
        default:
            return KzClusterAttribute::decode(spec, stream);
    }
}

Element* KwClusterAttribute::fetch(KZ_Specification spec) {
    Element* e = nullptr;
    switch (spec) {
        case KZ_CLUSTER_ATTRIBUTE_STATE:
            e = Element::allocate_int(step_state_);
            break;
        case KZ_CLUSTER_ATTRIBUTE_DISPATCH_TIME:
            e = Element::allocate_int64(dispatch_time_);
            break;
        case KZ_CLUSTER_ATTRIBUTE_MACHINES:
            // No element is allocated here: the caller gets the member itself, so changes made
            // through it change the attribute.
            e = &machines_;
            break;
        default:
            dprintfx(0x20082, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                     dprintf_command(), kFetchName, specification_name(spec), static_cast<long>(spec));
            break;
    }
    if (e == nullptr) {
        dprintfx(0x20082, 31, 4,
                 "%1$s: 8394-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), kFetchName, specification_name(spec), static_cast<long>(spec));
    }
    return e;
}

int KwClusterAttribute::insert(KZ_Specification spec, Element* value) {
    if (value != nullptr) {
        if (spec == KZ_CLUSTER_ATTRIBUTE_STATE_INSERT || spec == KZ_CLUSTER_ATTRIBUTE_STATE) {
            value->to_int(step_state_);
        } else if (spec == KZ_CLUSTER_ATTRIBUTE_DISPATCH_TIME) {
            long long v = 0;
            value->to_int64(v);
            dispatch_time_ = v;
        }
    }
    // Reached for every specification, including those not stored above, so the caller must not
    // use value after insert returns.
    kz_discard_received(value);
    return 1;
}

int KwClusterAttribute::moveMachineToFront(KzMachine* machine) {
    return kz_move_machine_to_front(machines_, machine);
}

int kz_move_machine_to_front(AttributedList<KzMachine, Status>& list, KzMachine* machine) {
    using List = AttributedList<KzMachine, Status>;
    if (machine == nullptr) {
        return 0;
    }
    List::cursor_t cursor = nullptr;
    List::AttributedAssociation* first = list.next(cursor);
    if (first != nullptr && first->object == machine) {
        return 1;
    }
    cursor = nullptr;
    if (!list.find(*machine, cursor)) {
        return 0;
    }
    List::AttributedAssociation* old = cursor->elem;
    Status* status = old->attribute;
    if (status != nullptr) {
        // Deleting old gives up the association's hold on the Status; this extra reference carries
        // it over and becomes the new association's.
        status->get_ref(kReleaseLabel);
    }
    // old was read from the cursor first because delete_next takes the association out of the
    // list, leaving it to be deleted by hand. machine is used again after that, so its life must
    // not hang on this association.
    list.delete_next(cursor);
    delete old;
    auto* moved = new List::AttributedAssociation(*machine);
    if (status != nullptr) {
        // The association's fresh Status gives way to the machine's own one.
        moved->attribute->rel_ref(kReleaseLabel);
        moved->attribute = status;
    }
    // With a list of A, B, C and machine C, the list is A, B by now and becomes C, A, B.
    List::cursor_t front = nullptr;
    list.insert_first(moved, front);
    return 1;
}
