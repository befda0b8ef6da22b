#include "schedd/KwJob.h"

#include "kzrapi/base/dprintf.h"
#include "kzrapi/stream/KzStream.h"

Element* KwJobStructure::fetch(KZ_Specification specification) {
    Element* e = nullptr;
    switch (specification) {
        case KZ_JOB_CLUSTER_FILE_FLAGS:
            e = Element::allocate_int64(cluster_file_flags_);
            break;
        case KZ_JOB_MOVESPOOL_STEP_COUNT:
            e = Element::allocate_int(movespool_step_count_);
            break;
        default:
            e = Job::fetch(specification);
            break;
    }
    if (e == nullptr) {
        dprintfx(0x83, 31, 4,
                 "%1$s: 8394-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), __PRETTY_FUNCTION__, specification_name(specification),
                 static_cast<long>(specification));
    }
    return e;
}

int KwJobStructure::insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_JOB_CLUSTER_FILE_FLAGS: {
            long long v = 0;
            if (value != nullptr && value->to_int64(v)) {
                cluster_file_flags_ = v;
            }
            kz_discard_received(value);
            return 1;
        }
        case KZ_JOB_MOVESPOOL_STEP_COUNT: {
            int v = 0;
            if (value != nullptr && value->to_int(v)) {
                movespool_step_count_ = v;
            }
            kz_discard_received(value);
            return 1;
        }
        default:
            Job::insert(specification, value);
            return 1;
    }
}

int KwJobStructure::encode(KzStream& stream) {
    int rc = Job::encode(stream);
    if (rc == 0 || stream.command() != CLUSTER_ROUTE) {
        return rc;
    }
    for (KZ_Specification spec : {KZ_JOB_CLUSTER_FILE_FLAGS, KZ_JOB_MOVESPOOL_STEP_COUNT}) {
        int r = route_variable(stream, spec);
        if (r) {
            dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(spec),
                     static_cast<long>(spec), __PRETTY_FUNCTION__);
        } else {
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     specification_name(spec), static_cast<long>(spec), __PRETTY_FUNCTION__);
            if (spec == KZ_JOB_CLUSTER_FILE_FLAGS) {
                return 0;
            }
        }
        rc &= r;
    }
    return rc;
}

Job* KwJob::createKwJob() {
    return new KwJob();
}
