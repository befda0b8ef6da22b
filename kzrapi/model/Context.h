// The routable object of the framework: jobs, steps, machines, lists and parameter records are Contexts.
//
// Slow wire form (route): the type (as every Element), then tagged items, each an XDR int specification
// followed by its value Element, closed by the int KZ_SPEC_END. encode() writes the items; on decoding,
// route() reads each specification and hands it to decode(specification, stream), whose default reads the
// value Element and gives it to insert(). The fast form (routeFastPath) is positional, class by class.
//
// A Context is shared by reference count: get_ref/rel_ref with the caller's label; the last release
// deletes it. deallocate() does nothing for a Context, so fetch() may hand out either a fresh value or a
// member object and every caller simply deallocates what it got.
#pragma once

#include <atomic>

#include "kzrapi/model/Element.h"
#include "kzrapi/model/Specification.h"
#include "kzrapi/thread/Semaphore.h"
#include "kzrapi/lib/Vector.h"

class KzStream;

class Context : public Element {
public:
    Context();
    ~Context() override;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    KZ_Type type() const override { return KZ_CONTEXT; }
    const char* type_name() const override { return "Context"; }
    void deallocate() override {}
    int route(KzStream& stream) override;

    virtual void clear() {}
    // Writes the tagged items of this object.
    virtual int encode(KzStream& stream);
    // Reads the value of one tagged item.
    virtual int decode(KZ_Specification specification, KzStream& stream);
    // The value of one item as a new Element (or a member Context), null when there is none.
    virtual Element* fetch(KZ_Specification specification);
    // A named variable, null when there is none. The caller deallocates what it gets.
    virtual Element* fetch(const char* name);
    // Takes one item's value: do_insert, then the value is deallocated. Answers do_insert's result.
    virtual int insert(KZ_Specification specification, Element* value);
    virtual int do_insert(KZ_Specification specification, Element* value);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    virtual int routeFastPath(KzStream&) { return 1; }

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() const;

    virtual void contextLock(KzStream*) {}
    virtual void contextReadLock(KzStream*) {}
    virtual void contextUnLock(KzStream*) {}

    // Writes the item's tag and the Element that fetch(specification) gives; 0 when fetch
    // gives none or a write fails.
    int route_variable(KzStream& stream, KZ_Specification specification);
    // Sets a named variable (the Context takes the element; a previous value is deallocated).
    void set_variable(const char* name, Element* value);

    // The factory's new object of a type.
    static Context* allocate_context(int type) { return ContextFactory::allocate(type); }

private:
    // Changed and read atomically, by any thread; no lock of its own (every Context would pay for one).
    std::atomic<int> ref_count_{0};
    Vector<string> variable_names_;
    Vector<Element*> variable_values_;
};

// The tag that closes a Context's tagged items.
constexpr int KZ_SPEC_END = 0;

// Gives back an Element that was decoded for nobody (or that a do_insert did not keep): a value element
// through deallocate(), a Context that nobody holds a reference on through its destructor (a Context's
// deallocate() keeps it, so it would leak). A do_insert that keeps a Context takes a reference on it.
void kz_discard_received(Element* e);
