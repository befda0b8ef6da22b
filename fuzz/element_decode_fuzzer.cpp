// Feeds arbitrary bytes to Element::route_decode: the bytes are one XDR record on a memory stream, and
// elements are decoded from it until a decode fails. Nothing may crash, leak or misbehave.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kzrapi/model/CmdParms.h"
#include "kzrapi/model/Context.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/MemoryStream.h"
#include "fuzz/fuzz_record.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_model_allocators();
    register_parms_allocators();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    MemoryStream stream(fuzz_record(data, size));
    for (int n = 0; n < 64; ++n) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e)) {
            break;
        }
        // A decoded object has no holder yet: destroy it outright.
        if (dynamic_cast<Context*>(e) != nullptr) {
            delete e;
        } else {
            e->deallocate();
        }
    }
    return 0;
}
