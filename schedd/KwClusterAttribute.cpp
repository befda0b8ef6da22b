#include "schedd/KwClusterAttribute.h"

KwClusterAttribute::~KwClusterAttribute() {
    jobMap(nullptr);
}

Context* KwClusterAttribute::createNew() {
    return new KwClusterAttribute();
}

void KwClusterAttribute::jobMap(Element* map) {
    if (job_map_ != nullptr && job_map_ != map) {
        kz_discard_received(job_map_);
    }
    job_map_ = map;
}
