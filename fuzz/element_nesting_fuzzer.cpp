// Deeply nested and very long bodies for the decoders, in both wire forms. Random bytes seldom nest
// objects more than a few levels deep, so the input describes its body by repetition:
//
//     byte 0       the form: 0 tagged (Element::route_decode), 1 a job's fast body, 2 a step list's fast
//                  body, 3 a machine's fast body
//     bytes 1-3    R, the number of repetitions (at most 300,000)
//     byte 4       U, the length of the repeated unit in XDR words
//     4U bytes     the unit
//     the rest     the tail, once
//
// The body is the unit R times, then the tail, as one XDR record. A unit of "job, unknown tag" repeated
// 100,000 times is the job inside a job that once overflowed the stack. Nothing may crash, leak or
// misbehave.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kzrapi/model/Context.h"
#include "kzrapi/model/Element.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/JobStep.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Model.h"
#include "kzrapi/stream/MemoryStream.h"

namespace {

constexpr size_t kMaxBody = 4u << 20;
constexpr uint32_t kMaxRepetitions = 300000;

void put_mark(std::vector<unsigned char>& record, size_t length) {
    uint32_t mark = 0x80000000u | static_cast<uint32_t>(length);
    record[0] = static_cast<unsigned char>(mark >> 24);
    record[1] = static_cast<unsigned char>(mark >> 16);
    record[2] = static_cast<unsigned char>(mark >> 8);
    record[3] = static_cast<unsigned char>(mark);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    register_model_allocators();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const int form = data[0] % 4;
    uint32_t repetitions =
        (static_cast<uint32_t>(data[1]) << 16) | (static_cast<uint32_t>(data[2]) << 8) | data[3];
    const size_t unit = static_cast<size_t>(data[4]) * 4;
    if (repetitions > kMaxRepetitions || 5 + unit > size) {
        return 0;
    }
    const uint8_t* unit_bytes = data + 5;
    const uint8_t* tail = unit_bytes + unit;
    const size_t tail_size = size - 5 - unit;
    if (unit * repetitions + tail_size > kMaxBody) {
        return 0;
    }
    // One last fragment holding the body (record marks carry 31 bits of length).
    std::vector<unsigned char> record(4);
    record.reserve(4 + unit * repetitions + tail_size);
    for (uint32_t r = 0; r < repetitions; ++r) {
        record.insert(record.end(), unit_bytes, unit_bytes + unit);
    }
    record.insert(record.end(), tail, tail + tail_size);
    put_mark(record, record.size() - 4);
    MemoryStream stream(std::move(record));

    switch (form) {
        case 0: {
            Element* e = nullptr;
            if (Element::route_decode(stream, e)) {
                // A decoded object has no holder yet: destroy it outright.
                if (dynamic_cast<Context*>(e) != nullptr) {
                    delete e;
                } else {
                    e->deallocate();
                }
            }
            break;
        }
        case 1: {
            Job job;
            job.routeFastPath(stream);
            break;
        }
        case 2: {
            StepList list;
            list.routeFastPath(stream);
            break;
        }
        default: {
            KzMachine* machine = new KzMachine(string("fuzz.example"));
            machine->routeFastPath(stream);
            delete machine;
            break;
        }
    }
    Machine::clear_table();
    return 0;
}
