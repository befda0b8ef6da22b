// KzAggregateAdapter: an adapter that stands for several member adapters of its machine (a bonded or
// aggregated interface). Its own values are an adapter's; the members are adapters of their own, each with
// its interface name, address and netmask, in the order the sender listed them.
//
// Code that walks a machine's interfaces (the heartbeat pairing and monitoring of the region manager)
// takes the members of an aggregate in its place: isKindOf(KZ_AGGREGATE_ADAPTER) tells it apart.
#pragma once

#include <cstdint>
#include <vector>

#include "kzrapi/model/KzAdapter.h"

class KzSwitchAdapter;
struct KzNetworkReq;
struct KzAdapterUsage;

// An operation applied to the switch adapters of an aggregate (KzAggregateAdapter::traverse). caller names
// the code that applies it, for its log lines. The call answers 1 to go on with the next adapter, 0 to stop.
class AdapterFunctor {
public:
    explicit AdapterFunctor(const string& caller) : caller_(caller) {}
    virtual ~AdapterFunctor() = default;
    virtual int operator()(KzSwitchAdapter* adapter) = 0;
    const string& caller() const { return caller_; }

private:
    string caller_;
};

// Specification number of the member list.
constexpr KZ_Specification KZ_AGGREGATE_ADAPTER_MEMBERS = 95001;

class KzAggregateAdapter : public KzAdapter {
public:
    KzAggregateAdapter() = default;
    explicit KzAggregateAdapter(const string& adapter_name) : KzAdapter(adapter_name) {}
    ~KzAggregateAdapter() override;

    int sub_type() const override { return KZ_AGGREGATE_ADAPTER; }
    const char* type_name() const override { return "KzAggregateAdapter"; }
    int isKindOf(int type) const override { return type == KZ_AGGREGATE_ADAPTER || type == KZ_ADAPTER; }

    // The members, in order; the aggregate holds one reference on each and owns them.
    ContextList<KzAdapter>& members() { return members_; }
    KzAdapter* nextMember(UiLink<KzAdapter>*& cursor) const { return members_.next(cursor); }
    // Appends a member (the aggregate takes a reference).
    void addMember(KzAdapter* member);
    // Applies f to each member that is a switch adapter, in member order, until f answers 0. 1 when every
    // one was visited, else 0.
    int traverse(AdapterFunctor& f) const;
    // The network of the aggregate: its first switch member's (0 without one).
    uint64_t networkId() const;
    bool hasSwitchMembers() const;
    // Asks each switch member in order to allocate for the request: 1 from the first that could, else 0
    // with the last member's reason in error.
    int allocateResources(const KzNetworkReq& request, KzAdapterUsage& usage, string& error);
    // Drops the members that are not current in the configuration (KzAdapter::isCurrent); their number.
    int scrubMembers();

    int encode(KzStream& stream) override;
    int decode(KZ_Specification specification, KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    Element* fetch(const char* name) override { return KzAdapter::fetch(name); }
    int routeFastPath(KzStream& stream) override;

private:
    ContextList<KzAdapter> members_;
};

// Calls fn for every interface of a machine's adapter list in list order: each plain adapter, and for an
// aggregate each of its members in member order (never the aggregate itself). fn answers false to stop.
template <class Fn>
void for_each_interface(const ContextList<KzAdapter>& adapters, Fn&& fn) {
    UiLink<KzAdapter>* cursor = nullptr;
    for (KzAdapter* a = adapters.next(cursor); a != nullptr; a = adapters.next(cursor)) {
        auto* aggregate = a->isKindOf(KZ_AGGREGATE_ADAPTER) ? dynamic_cast<KzAggregateAdapter*>(a) : nullptr;
        if (aggregate == nullptr) {
            if (!fn(a, false)) {
                return;
            }
            continue;
        }
        UiLink<KzAdapter>* member_cursor = nullptr;
        for (KzAdapter* m = aggregate->nextMember(member_cursor); m != nullptr;
             m = aggregate->nextMember(member_cursor)) {
            if (!fn(m, true)) {
                return;
            }
        }
    }
}

// The switch adapters of a machine's adapter list, in interface order (see for_each_interface): those of the
// list itself and the switch members of its aggregates.
void switch_adapters_of(const ContextList<KzAdapter>& adapters, std::vector<KzSwitchAdapter*>& out);
