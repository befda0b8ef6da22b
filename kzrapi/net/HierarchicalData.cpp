/*
 * Keeps a payload's list of failed machines, turns error codes into readable text, and supplies
 * the default deliver, which posts done when it is given one.
 */
#include "kzrapi/net/HierarchicalData.h"

#include "kzrapi/thread/Semaphore.h"

HierarchicalData::~HierarchicalData() = default;

void HierarchicalData::deliver(Semaphore* done, int&, HierarchicalCommunique&) {
    if (done != nullptr) {
        done->post();
    }
}

int HierarchicalData::getErrorMachine(int i, string& name, int& code) const {
    if (i < 0 || i >= errorCount()) {
        return 0;
    }
    name = errors_[static_cast<size_t>(i)].name;
    code = errors_[static_cast<size_t>(i)].code;
    return 1;
}

void HierarchicalData::addErrorMachine(const string& name, int code) {
    errors_.push_back({name, code});
}

string& HierarchicalData::hicErrorString(int code, string& text) {
    text = "";
    auto add = [&text](const string& piece) {
        if (!text.empty()) {
            text += "; ";
        }
        text += piece;
    };
    int rest = code;
    if ((code & HIC_ERR_DELIVERY) != 0) {
        // The delivery result travels in the other bits.
        int result = code & ~HIC_ERR_DELIVERY;
        add(string("the delivery failed on the node (result ") + ::to_string(result) + ")");
        // With the delivery bit set the other bits are a result, not transport errors: 0x1004
        // gives "result 4" and must not also say that the node could not be reached.
        rest = 0;
    }
    if ((rest & HIC_ERR_UNREACHABLE) != 0) {
        add("the node could not be reached");
    }
    if ((rest & HIC_ERR_NO_ACK) != 0) {
        add("the node did not acknowledge the message");
    }
    if ((rest & HIC_ERR_REFUSED) != 0) {
        add("the node refused the message");
    }
    rest &= ~(HIC_ERR_UNREACHABLE | HIC_ERR_NO_ACK | HIC_ERR_REFUSED);
    // Bits without a text of their own are added as a decimal number, so 0x14 gives "the node
    // could not be reached; error 16". Code 0 leaves text empty and becomes "error 0".
    if (rest != 0 || text.empty()) {
        add(string("error ") + ::to_string(rest != 0 ? rest : code));
    }
    return text;
}
