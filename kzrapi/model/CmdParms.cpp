/*
 * Moves the parameters of commands between their objects and the tagged stream form, and fills a
 * control order from command-line words. CmdParms::encode writes the items common to all commands
 * and then calls encodeOwn, where each derived class adds its own. On the way in, a derived
 * do_insert takes the items it knows and passes the others down to CmdParms, and fetch falls back
 * in the same way. KzModifyParms differs in that it repeats one pair of items for each change, so
 * there the order of the items carries meaning. The allocators at the end let the context factory
 * make each derived kind from its type number.
 */
#include "kzrapi/model/CmdParms.h"

#include <cstring>

#include "kzrapi/model/JobRoute.h"
#include "kzrapi/stream/KzStream.h"

// ---- CmdParms

int CmdParms::encode(KzStream& stream) {
    // These four common items go first, then the routing of a remote command if there is one, then
    // the items of the derived class. Derived classes override encodeOwn and not this method, so
    // the common part cannot be forgotten.
    static const KZ_Specification specs[] = {KZ_CMDPARMS_TYPE, KZ_CMDPARMS_CODE, KZ_CMDPARMS_USER,
                                             KZ_CMDPARMS_UID};
    static const KZ_Specification remote[] = {KZ_CMDPARMS_REMOTE};
    static const char* fn = "virtual int CmdParms::encode(KzStream&)";
    // A null remote_ counts as success, so encodeOwn still runs for a local command; a failure in
    // an earlier part stops the later ones.
    return route_variables(*this, stream, specs, 4, fn) &&
           (remote_ == nullptr || route_variables(*this, stream, remote, 1, fn)) && encodeOwn(stream);
}

// The routing is a whole record and not a single value, so it is caught here; do_insert has no
// case for it. All other items take the ordinary way through Context::decode.
int CmdParms::decode(KZ_Specification specification, KzStream& stream) {
    if (specification != KZ_CMDPARMS_REMOTE) {
        return Context::decode(specification, stream);
    }
    // Always into a new record: one held may be shared.
    Ref<RemoteCmdParms> made(new RemoteCmdParms(), "int CmdParms::decode(KZ_Specification, KzStream&)");
    // The record is handed to remote() only after it was read completely. If reading fails, the
    // routing held before stays in place.
    if (!decode_into(stream, *made)) {
        return 0;
    }
    remote(made.get());
    return 1;
}

Element* CmdParms::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_CMDPARMS_TYPE:
            return Element::allocate_int(cmd_type_);
        case KZ_CMDPARMS_CODE:
            return Element::allocate_int(cmd_code_);
        case KZ_CMDPARMS_USER:
            return Element::allocate_string(user_name_);
        case KZ_CMDPARMS_UID:
            return Element::allocate_int(uid_);
        case KZ_CMDPARMS_REMOTE:
            // This is the held record itself, not an element built for the call as in the cases
            // above. It is null without a routing, which is why encode lists this item only when
            // there is one.
            return remote_.get();
        default:
            return nullptr;
    }
}

// The last stop for items that a derived class did not recognise, so its default decides for the
// whole family what happens to an unknown number.
int CmdParms::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_CMDPARMS_TYPE:
            return element_int(value, cmd_type_);
        case KZ_CMDPARMS_CODE:
            return element_int(value, cmd_code_);
        case KZ_CMDPARMS_USER:
            return element_string(value, user_name_);
        case KZ_CMDPARMS_UID:
            return element_int(value, uid_);
        default:
            // An item of a newer sender is read and left.
            return 1;
    }
}

// ---- CtlParms

int CtlParms::encodeOwn(KzStream& stream) {
    static const KZ_Specification specs[] = {KZ_CTLPARMS_CONTROL, KZ_CTLPARMS_WORDS};
    return route_variables(*this, stream, specs, 2, "virtual int CtlParms::encode(KzStream&)");
}

Element* CtlParms::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_CTLPARMS_CONTROL:
            return Element::allocate_int(control_);
        case KZ_CTLPARMS_WORDS:
            return Element::allocate_array(words_);
        default:
            return CmdParms::fetch(specification);
    }
}

int CtlParms::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_CTLPARMS_CONTROL:
            return element_int(value, control_);
        case KZ_CTLPARMS_WORDS:
            // The null and type tests must come before to_vector is called; an element that is no
            // array answers 0 and leaves the words alone.
            return value != nullptr && value->type() == KZ_ARRAY && value->to_vector(words_);
        default:
            return CmdParms::do_insert(specification, value);
    }
}

// Turns the keyword at argv[index] and the words after it into control_ and words_. Answers 0 when
// the order is complete, -2 when capture lacks its word, and -1 for any other mistake. On a
// failure control_ keeps its earlier value, so the caller must look at the result before using the
// order.
int CtlParms::setResmgrCtlParms(int argc, char** argv, int index) {
    if (argv == nullptr || index < 0 || index >= argc || argv[index] == nullptr) {
        return -1;
    }
    const char* keyword = argv[index];
    const char* next = index + 1 < argc ? argv[index + 1] : nullptr;
    // The number of words after the keyword: with argc 4 and index 2 it is 1, and next is argv[3].
    // Below, next is used only once extra is known to be 1, because it is null when the keyword
    // comes last.
    const int extra = argc - index - 1;
    struct Plain {
        const char* word;
        int code;
    };
    // The keywords that take no word.
    static const Plain plain[] = {{"version", CTL_VERSION},   {"start", CTL_START},
                                  {"stop", CTL_STOP},         {"recycle", CTL_RECYCLE},
                                  {"reconfig", CTL_RECONFIG}, {"dumplogs", CTL_DUMPLOGS},
                                  {"ckconfig", CTL_CKCONFIG}, {"rmshm", CTL_RMSHM}};
    // Drops the words of an earlier call on the same object. This happens before the keyword is
    // recognised, so a call that then fails leaves the list empty as well.
    words_.clear();
    for (const Plain& p : plain) {
        if (std::strcmp(keyword, p.word) == 0) {
            // A surplus word is refused and not ignored: "stop now" answers -1 and does not become
            // a stop.
            if (extra != 0) {
                return -1;
            }
            control_ = p.code;
            return 0;
        }
    }
    if (std::strcmp(keyword, "drain") == 0 || std::strcmp(keyword, "resume") == 0) {
        // Only "drain" and "resume" get this far, so the first letter is enough to tell them
        // apart.
        bool drain = keyword[0] == 'd';
        if (extra == 0) {
            control_ = drain ? CTL_DRAIN : CTL_RESUME;
            return 0;
        }
        // The only word allowed here is "jobmgr", which selects the narrower code: "drain" gives
        // CTL_DRAIN, "drain jobmgr" gives CTL_DRAIN_SCHEDD and keeps the word. Any other word, or
        // a second one, ends in -1.
        if (extra == 1 && std::strcmp(next, "jobmgr") == 0) {
            control_ = drain ? CTL_DRAIN_SCHEDD : CTL_RESUME_SCHEDD;
            words_.insert(string(next));
            return 0;
        }
        return -1;
    }
    if (std::strcmp(keyword, "capture") == 0) {
        // A missing word has its own result, so that a caller can tell it from a malformed order
        // such as "capture a b", which gives -1.
        if (extra == 0) {
            return -2;
        }
        if (extra != 1) {
            return -1;
        }
        control_ = CTL_CAPTURE;
        // The word is kept as given; its content is not examined here.
        words_.insert(string(next));
        return 0;
    }
    return -1;
}

// ---- QueryParms

QueryParms::QueryParms(int cmd_type) : CmdParms(cmd_type) {}

int QueryParms::encodeOwn(KzStream& stream) {
    // The size is the exact sum of what is filled in below: two leading items, the lists, four
    // ints and two closing items. An item added below needs a larger array, or the write runs past
    // its end.
    KZ_Specification specs[2 + L_LISTS + 4 + 2];
    int n = 0;
    specs[n++] = KZ_QUERYPARMS_FLAGS;
    specs[n++] = KZ_QUERYPARMS_SECOND;
    for (int i = 0; i < L_LISTS; ++i) {
        // List i travels under the number KZ_QUERYPARMS_LIST + i, and fetch and do_insert subtract
        // the base again to find the index.
        specs[n++] = KZ_QUERYPARMS_LIST + i;
    }
    for (int i = 0; i < 4; ++i) {
        specs[n++] = KZ_QUERYPARMS_INT + i;
    }
    specs[n++] = KZ_QUERYPARMS_FIFTH;
    specs[n++] = KZ_QUERYPARMS_ATTRIBUTES;
    return route_variables(*this, stream, specs, n, "virtual int QueryParms::encode(KzStream&)");
}

Element* QueryParms::fetch(KZ_Specification specification) {
    // The ranges are tested before the switch, so a single item whose number fell inside one of
    // them would never reach its case. The numbers of the lists and of the four ints must stay
    // clear of the others.
    if (specification >= KZ_QUERYPARMS_LIST && specification < KZ_QUERYPARMS_LIST + L_LISTS) {
        return Element::allocate_array(lists_[specification - KZ_QUERYPARMS_LIST]);
    }
    if (specification >= KZ_QUERYPARMS_INT && specification < KZ_QUERYPARMS_INT + 4) {
        return Element::allocate_int(ints_[specification - KZ_QUERYPARMS_INT]);
    }
    switch (specification) {
        case KZ_QUERYPARMS_FLAGS:
            return Element::allocate_int(flags_);
        case KZ_QUERYPARMS_SECOND:
            return Element::allocate_int(second_);
        case KZ_QUERYPARMS_FIFTH:
            return Element::allocate_int(fifth_);
        case KZ_QUERYPARMS_ATTRIBUTES:
            return allocate_int_vector(attributes_);
        default:
            return CmdParms::fetch(specification);
    }
}

int QueryParms::do_insert(KZ_Specification specification, Element* value) {
    if (specification >= KZ_QUERYPARMS_LIST && specification < KZ_QUERYPARMS_LIST + L_LISTS) {
        // A number in the list range is settled here: a null or wrongly typed element answers 0
        // and is not offered to CmdParms.
        return value != nullptr && value->type() == KZ_ARRAY &&
               value->to_vector(lists_[specification - KZ_QUERYPARMS_LIST]);
    }
    if (specification >= KZ_QUERYPARMS_INT && specification < KZ_QUERYPARMS_INT + 4) {
        return element_int(value, ints_[specification - KZ_QUERYPARMS_INT]);
    }
    switch (specification) {
        case KZ_QUERYPARMS_FLAGS:
            return element_int(value, flags_);
        case KZ_QUERYPARMS_SECOND:
            return element_int(value, second_);
        case KZ_QUERYPARMS_FIFTH:
            return element_int(value, fifth_);
        case KZ_QUERYPARMS_ATTRIBUTES:
            return element_int_vector(value, attributes_);
        default:
            return CmdParms::do_insert(specification, value);
    }
}

// ---- KzHoldParms

int KzHoldParms::encodeOwn(KzStream& stream) {
    // The lists are written out one by one here, while fetch and do_insert go by L_LISTS. A
    // further list therefore needs an entry in this table and a higher count in the call below.
    static const KZ_Specification specs[] = {KZ_HOLDPARMS_KIND,     KZ_HOLDPARMS_TIME,
                                             KZ_HOLDPARMS_LIST,     KZ_HOLDPARMS_LIST + 1,
                                             KZ_HOLDPARMS_LIST + 2, KZ_HOLDPARMS_LIST + 3};
    static const KZ_Specification release[] = {KZ_HOLDPARMS_RELEASE};
    static const char* fn = "virtual int KzHoldParms::encode(KzStream&)";
    // The release item goes out only when it is not 0. A receiver that gets no such item leaves
    // release_ as its object was made with.
    return route_variables(*this, stream, specs, 6, fn) &&
           (release_ == 0 || route_variables(*this, stream, release, 1, fn));
}

Element* KzHoldParms::fetch(KZ_Specification specification) {
    if (specification >= KZ_HOLDPARMS_LIST && specification < KZ_HOLDPARMS_LIST + L_LISTS) {
        return Element::allocate_array(lists_[specification - KZ_HOLDPARMS_LIST]);
    }
    switch (specification) {
        case KZ_HOLDPARMS_KIND:
            return Element::allocate_int(hold_type_);
        case KZ_HOLDPARMS_TIME:
            // The time is sent as a 64-bit element and read back with element_int64; the two must
            // be changed together.
            return Element::allocate_int64(request_time_);
        case KZ_HOLDPARMS_RELEASE:
            return Element::allocate_int(release_);
        default:
            return CmdParms::fetch(specification);
    }
}

int KzHoldParms::do_insert(KZ_Specification specification, Element* value) {
    if (specification >= KZ_HOLDPARMS_LIST && specification < KZ_HOLDPARMS_LIST + L_LISTS) {
        return value != nullptr && value->type() == KZ_ARRAY &&
               value->to_vector(lists_[specification - KZ_HOLDPARMS_LIST]);
    }
    switch (specification) {
        case KZ_HOLDPARMS_KIND:
            return element_int(value, hold_type_);
        case KZ_HOLDPARMS_TIME:
            return element_int64(value, request_time_);
        case KZ_HOLDPARMS_RELEASE:
            return element_int(value, release_);
        default:
            return CmdParms::do_insert(specification, value);
    }
}

// ---- KzCancelParms

int KzCancelParms::encodeOwn(KzStream& stream) {
    // Three lists under consecutive numbers; the count in the call must match the table.
    static const KZ_Specification specs[] = {KZ_CANCELPARMS_LIST, KZ_CANCELPARMS_LIST + 1,
                                             KZ_CANCELPARMS_LIST + 2};
    return route_variables(*this, stream, specs, 3, "virtual int KzCancelParms::encode(KzStream&)");
}

Element* KzCancelParms::fetch(KZ_Specification specification) {
    // The offset from the first number is the index: KZ_CANCELPARMS_LIST + 2 reads lists_[2]. The
    // upper bound keeps the index inside the array.
    if (specification >= KZ_CANCELPARMS_LIST && specification < KZ_CANCELPARMS_LIST + L_LISTS) {
        return Element::allocate_array(lists_[specification - KZ_CANCELPARMS_LIST]);
    }
    return CmdParms::fetch(specification);
}

int KzCancelParms::do_insert(KZ_Specification specification, Element* value) {
    if (specification >= KZ_CANCELPARMS_LIST && specification < KZ_CANCELPARMS_LIST + L_LISTS) {
        return value != nullptr && value->type() == KZ_ARRAY &&
               value->to_vector(lists_[specification - KZ_CANCELPARMS_LIST]);
    }
    return CmdParms::do_insert(specification, value);
}

// ---- KzPrioParms

int KzPrioParms::encodeOwn(KzStream& stream) {
    // One priority value for all the ids of the order, so the two items have no dependence on
    // their sequence.
    static const KZ_Specification specs[] = {KZ_PRIOPARMS_VALUE, KZ_PRIOPARMS_IDS};
    return route_variables(*this, stream, specs, 2, "virtual int KzPrioParms::encode(KzStream&)");
}

Element* KzPrioParms::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_PRIOPARMS_VALUE:
            return Element::allocate_int(priority_);
        case KZ_PRIOPARMS_IDS:
            return Element::allocate_array(ids_);
        default:
            return CmdParms::fetch(specification);
    }
}

int KzPrioParms::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_PRIOPARMS_VALUE:
            return element_int(value, priority_);
        case KZ_PRIOPARMS_IDS:
            return value != nullptr && value->type() == KZ_ARRAY && value->to_vector(ids_);
        default:
            return CmdParms::do_insert(specification, value);
    }
}

// ---- KzModifyParms

const KzModifyParms::Value& KzModifyParms::value(int i) const {
    // An index outside the list, negative ones included, gets this empty value. It is static
    // because the method returns a reference, which must outlive the call.
    static const Value none;
    return i >= 0 && static_cast<size_t>(i) < values_.size() ? values_[static_cast<size_t>(i)] : none;
}

// Each add method pushes one entry to kinds_ and one to values_, so index i means the same change
// in both. Code that adds to one list alone would pair every later kind with the wrong value.
void KzModifyParms::addInt(int kind, int value) {
    kinds_.push_back(kind);
    values_.push_back({KZ_INTEGER, value, string()});
}

void KzModifyParms::addInt64(int kind, long long value) {
    // The type stored with the value decides how fetch sends it, so the same number added through
    // addInt or addInt64 travels as a different element.
    kinds_.push_back(kind);
    values_.push_back({KZ_INTEGER64, value, string()});
}

void KzModifyParms::addText(int kind, const string& value) {
    kinds_.push_back(kind);
    values_.push_back({KZ_STRING, 0, value});
}

int KzModifyParms::encodeOwn(KzStream& stream) {
    static const char* fn = "virtual int KzModifyParms::encode(KzStream&)";
    static const KZ_Specification steps[] = {KZ_MODIFYPARMS_STEPS};
    static const KZ_Specification change[] = {KZ_MODIFYPARMS_KIND, KZ_MODIFYPARMS_VALUE};
    if (!route_variables(*this, stream, steps, 1, fn)) {
        return 0;
    }
    // Each change as its kind and then its value, in order; a change without a value has no value item.
    for (routing_ = 0; routing_ < kinds_.size(); ++routing_) {
        // A count of 1 sends just the first entry of change, so the kind must stay ahead of the
        // value there. Changes {3 with the int 7} and {5 without a value} go out as kind 3, value
        // 7, kind 5.
        const int items = values_[routing_].type == KZ_NULL_TYPE ? 1 : 2;
        if (!route_variables(*this, stream, change, items, fn)) {
            return 0;
        }
    }
    return 1;
}

Element* KzModifyParms::fetch(KZ_Specification specification) {
    switch (specification) {
        case KZ_MODIFYPARMS_STEPS:
            return Element::allocate_array(steps_);
        case KZ_MODIFYPARMS_KIND:
            return routing_ < kinds_.size() ? Element::allocate_int(kinds_[routing_]) : nullptr;
        case KZ_MODIFYPARMS_VALUE: {
            if (routing_ >= values_.size()) {
                return nullptr;
            }
            const Value& v = values_[routing_];
            switch (v.type) {
                case KZ_INTEGER:
                    // Nothing is lost in the cast: a number marked KZ_INTEGER was widened from an
                    // int, in addInt or in do_insert.
                    return Element::allocate_int(static_cast<int>(v.number));
                case KZ_INTEGER64:
                    return Element::allocate_int64(v.number);
                case KZ_STRING:
                    return Element::allocate_string(v.text);
                default:
                    return nullptr;
            }
        }
        default:
            return CmdParms::fetch(specification);
    }
}

// Rebuilds the changes from the sequence of items: a kind opens a change and the value after it
// fills that change. Kind 3, value 7, kind 5 gives the kinds {3, 5} and the values {7, none}.
int KzModifyParms::do_insert(KZ_Specification specification, Element* value) {
    switch (specification) {
        case KZ_MODIFYPARMS_STEPS:
            return value != nullptr && value->type() == KZ_ARRAY && value->to_vector(steps_);
        case KZ_MODIFYPARMS_KIND: {
            int kind = 0;
            // The kind is read into a local first, so that a bad item adds to neither list and the
            // two stay equally long.
            if (!element_int(value, kind)) {
                return 0;
            }
            kinds_.push_back(kind);
            // The empty value holds the place of this change, so the lists stay in step even if no
            // value item follows.
            values_.push_back(Value());
            return 1;
        }
        case KZ_MODIFYPARMS_VALUE: {
            // The value of the latest kind; a value before any kind, or a second one, is malformed.
            if (values_.empty() || values_.back().type != KZ_NULL_TYPE || value == nullptr) {
                return 0;
            }
            Value& v = values_.back();
            if (value->type() == KZ_INTEGER) {
                // to_int fills an int while the stored number is wider, hence the step through n.
                int n = 0;
                value->to_int(n);
                v.number = n;
            } else if (value->type() == KZ_INTEGER64) {
                value->to_int64(v.number);
            } else if (value->type() == KZ_STRING) {
                value->to_string(v.text);
            } else {
                return 0;
            }
            // Setting the type marks the change as filled, so a second value for it is refused. It
            // comes after the type was accepted; an element of another kind answers 0 and leaves
            // the change without a value.
            v.type = value->type();
            return 1;
        }
        default:
            return CmdParms::do_insert(specification, value);
    }
}

// Must run before the factory is asked for one of these types. Each number has to be the one that
// the class reports as its sub_type, or a received record would be read into an object of the
// wrong class. A new command class needs its own line here.
void register_parms_allocators() {
    ContextFactory::add_context_allocator(KZ_MODIFY_PARMS, []() -> Context* { return new KzModifyParms(); });
    ContextFactory::add_context_allocator(KZ_HOLD_PARMS, []() -> Context* { return new KzHoldParms(); });
    ContextFactory::add_context_allocator(KZ_CANCEL_PARMS, []() -> Context* { return new KzCancelParms(); });
    ContextFactory::add_context_allocator(KZ_PRIO_PARMS, []() -> Context* { return new KzPrioParms(); });
    ContextFactory::add_context_allocator(KZ_CTL_PARMS, []() -> Context* { return new CtlParms(); });
    ContextFactory::add_context_allocator(KZ_QUERY_PARMS, []() -> Context* { return new QueryParms(); });
}
