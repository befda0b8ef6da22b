#include "kzrapi/net/KzNetProcessSpecific.h"

#include "kzrapi/thread/Thread.h"

KzNetProcessSpecific* (*KzNetProcessSpecific::_allocFcn)() = nullptr;

KzNetProcessSpecific* KzNetProcessSpecific::createNew() {
    return _allocFcn != nullptr ? _allocFcn() : new KzNetProcessSpecific();
}

namespace {

void destroy_specific(void* data) {
    delete static_cast<KzNetProcessSpecific*>(data);
}

}  // namespace

KzNetProcessSpecific* KzNetProcessSpecific::of(Thread* thread) {
    if (thread == nullptr) {
        return nullptr;
    }
    auto* data = static_cast<KzNetProcessSpecific*>(thread->specific());
    if (data == nullptr) {
        data = createNew();
        thread->set_specific(data, &destroy_specific);
    }
    return data;
}
