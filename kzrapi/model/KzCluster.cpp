/*
 * Keeps a cluster's name, central manager and multicluster setting, and shares its multicluster
 * object between threads. The object is read and replaced under cluster_lock_. getMCluster and
 * getMainCluster return a pointer with a reference that the caller must release, which the methods
 * here do by adopting it into a Ref. The tagged and positional forms carry the three plain values,
 * not the multicluster object.
 */
#include "kzrapi/model/KzCluster.h"

#include "kzrapi/model/ItemValue.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/stream/KzStream.h"

KzCluster::KzCluster(const string& name) : name_(name), cluster_lock_(1, 0, 0) {}

KzCluster::~KzCluster() = default;

KzMCluster* KzCluster::getMCluster() {
    // The cluster's lock is traced under the name of the function that takes it.
    static const char* fn = "KzMCluster* KzCluster::getMCluster()";
    cluster_lock_.lock_read(fn, fn);
    // The reference is taken while the lock is held; otherwise setMCluster could drop the last one
    // between reading the pointer and counting it. release() then passes that reference to the
    // caller.
    Ref<KzMCluster> m(mcluster_.get(), fn);
    cluster_lock_.release(fn, fn);
    return m.release();
}

void KzCluster::setMCluster(KzMCluster* mcluster) {
    static const char* fn = "void KzCluster::setMCluster(KzMCluster*)";
    // The new object's reference is taken before the lock, so the locked part is just the swap,
    // after which next holds the old object.
    Ref<KzMCluster> next(mcluster, fn);
    cluster_lock_.lock_write(fn, fn);
    std::swap(mcluster_, next);
    cluster_lock_.release(fn, fn);
    // The previous object is released here, outside the lock.
}

int KzCluster::isScaleAcrossMain() {
    static const char* label = "Boolean KzCluster::isScaleAcrossMain()";
    if (!multicluster_) {
        return 0;
    }
    // getMCluster has already counted this reference, so it is adopted; taking a second one would
    // leave the first unreleased.
    Ref<KzMCluster> m = Ref<KzMCluster>::adopt(getMCluster(), label);
    return m ? m->flagIsSet(KzMCluster::MC_SCALE_ACROSS_MAIN) : 0;
}

int KzCluster::isScaleAcrossLocal() {
    static const char* label = "Boolean KzCluster::isScaleAcrossLocal()";
    if (!multicluster_) {
        return 0;
    }
    Ref<KzMCluster> m = Ref<KzMCluster>::adopt(getMCluster(), label);
    if (!m) {
        return 0;
    }
    // Both tests use one reading of the flags. Member alone gives 1; member together with main
    // gives 0, as does neither.
    int flags = m->flags();
    return (flags & KzMCluster::MC_SCALE_ACROSS_MEMBER) != 0 &&
           (flags & KzMCluster::MC_SCALE_ACROSS_MAIN) == 0;
}

KzMCluster* KzCluster::getMainCluster() {
    static const char* label = "KzMCluster* KzCluster::getMainCluster()";
    if (!multicluster_) {
        return nullptr;
    }
    // Searches the list of KzMCluster, not this cluster's mcluster_. The first entry flagged as
    // main wins, and null is returned when there is none.
    for (Ref<KzMCluster>& m : KzMCluster::members()) {
        if (m->flagIsSet(KzMCluster::MC_SCALE_ACROSS_MAIN)) {
            Ref<KzMCluster> main(m.get(), label);
            return main.release();
        }
    }
    return nullptr;
}

// Without a multicluster object the request is dropped silently. The call runs with the lock held,
// so it must not lead back to setMCluster on this cluster, which wants the same lock for writing.
void KzCluster::requestRemoteCMContact(KzMCluster* remote) {
    static const char* fn = "void KzCluster::requestRemoteCMContact(KzMCluster*)";
    cluster_lock_.lock_read(fn, fn);
    // Held shared, the lock keeps the multicluster object from being replaced (and released) meanwhile.
    if (mcluster_) {
        mcluster_->requestRemoteCMContact(remote);
    }
    cluster_lock_.release(fn, fn);
}

int KzCluster::encode(KzStream& stream) {
    return route_variable(stream, KZ_CLUSTER_NAME) && route_variable(stream, KZ_CLUSTER_MULTICLUSTER) &&
           route_variable(stream, KZ_CLUSTER_CENTRAL_MANAGER);
}

Element* KzCluster::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_CLUSTER_NAME:
            return Element::allocate_string(name_);
        case KZ_CLUSTER_MULTICLUSTER:
            return Element::allocate_int(multicluster_);
        case KZ_CLUSTER_CENTRAL_MANAGER:
            return Element::allocate_string(central_manager_);
        default:
            return nullptr;
    }
}

int KzCluster::do_insert(KZ_Specification specification, Element* value) {
    if (value == nullptr) {
        return 0;
    }
    switch (specification) {
        case KZ_CLUSTER_NAME:
            return kz_item::take(value, name_);
        case KZ_CLUSTER_MULTICLUSTER:
            return kz_item::take(value, multicluster_);
        case KZ_CLUSTER_CENTRAL_MANAGER:
            return kz_item::take(value, central_manager_);
        default:
            // An item of a newer sender: read and ignored.
            return 1;
    }
}

int KzCluster::routeFastPath(KzStream& stream) {
    // The same three values in the same order as encode, but without their numbers, so the order
    // alone tells the receiver which is which.
    return stream.route(name_) && stream.route(multicluster_) && stream.route(central_manager_);
}
