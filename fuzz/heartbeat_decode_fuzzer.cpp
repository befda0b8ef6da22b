// Feeds arbitrary bytes to the decoders of the heartbeat machinery's bodies: the first byte chooses the
// heartbeat map's fast form (the body of 190) or the heartbeat status report (the datum of 206); the rest
// is one XDR record on a memory stream, or the datum's bytes. Nothing may crash, leak or misbehave.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kzrapi/base/Ref.h"
#include "kzrapi/model/HeartbeatStatusBody.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/MemoryStream.h"
#include "fuzz/fuzz_record.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_model_allocators();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const bool map = (data[0] & 1) == 0;
    ++data;
    --size;
    if (map) {
        MemoryStream stream(fuzz_record(data, size));
        Ref<KzAdapterHeartbeat> m(new KzAdapterHeartbeat(), "fuzz");
        m->routeFastPath(stream);
        return 0;
    }
    std::vector<char> bytes(data, data + size);
    datum body{bytes.data(), static_cast<int>(bytes.size())};
    string text;
    describe_heartbeat_status(body, text);
    return 0;
}
