// Credential: who a job belongs to, as the submitting side established it: user and group ids, user
// and group names, home directory and supplementary groups. It carries no secrets; the proof of identity
// is the connection's (the MUNGE credential of the stream). Shared by reference count: a Job holds one
// reference on its credential and one on its submitting credential.
#pragma once

#include "kzrapi/model/Context.h"
#include "lib/Vector.h"

class Credential : public Context {
public:
    Credential() = default;
    Credential(int uid, int gid, const string& user, const string& group);

    int sub_type() const override { return KZ_CREDENTIAL; }
    const char* type_name() const override { return "Credential"; }

    using Context::fetch;
    int encode(KzStream& stream) override;
    Element* fetch(KZ_Specification specification) override;
    int do_insert(KZ_Specification specification, Element* value) override;
    int routeFastPath(KzStream& stream) override;

    // Copies every field of other.
    void assign(const Credential& other);

    int uid() const { return uid_; }
    void uid(int v) { uid_ = v; }
    int gid() const { return gid_; }
    void gid(int v) { gid_ = v; }
    const string& userName() const { return user_; }
    void userName(const string& v) { user_ = v; }
    const string& groupName() const { return group_; }
    void groupName(const string& v) { group_ = v; }
    const string& homeDir() const { return home_; }
    void homeDir(const string& v) { home_ = v; }
    const Vector<int>& groups() const { return groups_; }
    void groups(const Vector<int>& v) { groups_ = v; }

private:
    int uid_ = -1;
    int gid_ = -1;
    string user_;
    string group_;
    string home_;
    Vector<int> groups_;
};
