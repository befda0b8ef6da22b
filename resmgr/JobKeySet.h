// JobKeySet: the range of job keys assigned to one job manager: the job manager's machine name and the
// first key of its range of 0x10000 keys (a multiple of 0x10000 from 0x10000 to 0x7fff0000).
//
// It travels only in its fast form (the resource manager's "keys" file): the name (string, specification
// 150001 "_name"), then the range start (int, 150002 "_job_key_range_start"). Its key in lists is the
// integer 0 and it matches nothing, so a list read back keeps every key set it holds.
#pragma once

#include "kzrapi/model/Context.h"

class JobKeySet : public Context {
public:
    JobKeySet() = default;
    JobKeySet(const string& name, int start) : name_(name), start_(start) {}

    int sub_type() const override { return KZ_JOB_KEY_SET; }
    const char* type_name() const override { return "JobKeySet"; }
    // Key sets have no tagged form.
    int encode(KzStream&) override { return 0; }
    int routeFastPath(KzStream& stream) override;

    static Context* createNew() { return new JobKeySet(); }

    Element* key() const { return Element::allocate_int(0); }
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    const string& name() const { return name_; }
    int start() const { return start_; }

private:
    string name_;
    int start_ = 0;
};
