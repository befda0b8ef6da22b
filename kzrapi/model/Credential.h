// Credential: who a job belongs to, as the submitting side established it: user and group ids, user
// and group names, home directory and supplementary groups. The proof of identity is the connection's (the
// MUNGE credential of the stream); the identity that proof names can be kept as the security identity.
// Shared by reference count: a Job holds one reference on its credential and one on its submitting
// credential.
//
// A submitter may export a credential of the owner's with the job (a Kerberos credential cache): its bytes
// are held here only from their receipt until the job manager has written them into the owner's own file
// (kind and file name are kept then, and travel and are stored with the credential). The bytes never travel
// in the credential's forms and are wiped when they are dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kzrapi/model/Context.h"
#include "kzrapi/lib/Vector.h"

class Credential : public Context {
public:
    Credential() = default;
    Credential(int uid, int gid, const string& user, const string& group);
    ~Credential() override;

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

    // The identity the connection's security context proved ("user@host"), empty when none was taken.
    const string& securityIdentity() const { return security_identity_; }
    // Takes the identity of a security context token (NetRecordStream::get_sec_context_token): 1, or 0
    // without a token.
    int getZkAuthIdentity(const void* token);

    // The exported credential: its kind ("KRB5CCACHE") and the file the job manager keeps it in (empty
    // without one).
    const string& exportedKind() const { return exported_kind_; }
    void exportedKind(const string& v) { exported_kind_ = v; }
    const string& exportedFile() const { return exported_file_; }
    void exportedFile(const string& v) { exported_file_ = v; }
    // The received bytes, until they are written (empty once they are, or when none came).
    const std::vector<unsigned char>& exportedBytes() const { return exported_bytes_; }
    // Wipes and drops the received bytes.
    void discardExportedBytes();
    // Reads the credentials the submitter exported after the job (kzrapi/security/ExportedCredentials.h
    // has the record): 0 when it exported none, 1 when one arrived (its kind and bytes are held), -1 when
    // the record is broken or does not fit (why tells it). Defined in
    // kzrapi/security/ExportedCredentials.cpp.
    int receiveExportedCreds(KzStream& stream, std::string& why);

    // Taking on the owner's identity in this process, for a helper that root starts to act as the owner
    // (kzuserproxy). Defined in kzrapi/process/CredentialSwitch.cpp. The four steps run in this order, each
    // answering 0 or an error code that errorMsg turns into text; the process may only go on as the owner
    // when all four answered 0.
    //   setUserEuid: finds the owner's account by the user name. Refused: no name, no such account, an
    //     account or credential of uid 0 (nothing here ever runs as root for a job), and a credential whose
    //     uid is not the account's. Then the process's effective uid becomes the owner's (root stays its
    //     real and saved uid until setProcessCredentials).
    //   setCredentials: the group id: the credential's when it is one of the account's groups (its primary
    //     group or one the group database gives it), the account's primary group when the credential names
    //     none; any other group is refused.
    //   setGroups: the supplementary groups of the account as the group database gives them now (the
    //     credential's own list is not trusted: it came with the job).
    //   setProcessCredentials: real, effective and saved uid become the owner's for good; checked, with the
    //     check that root cannot be taken back. flags is reserved (callers pass 256).
    int setUserEuid();
    int setCredentials();
    int setGroups();
    int setProcessCredentials(int flags);
    // The text of an error code of the steps above ("kzuserproxy: the user alice is not known on this
    // machine."), into text; program names the caller. Answers text.
    string& errorMsg(int code, const char* program, string& text) const;

    // Fills every field from this machine's account of that name: uid, primary gid and group name, home
    // directory and every group the account belongs to. 0, or 1 when no account has the name (the
    // credential is unchanged). Defined in kzrapi/process/CredentialLookup.cpp.
    int getCredentials(const string& name);

    // Error codes of the identity steps.
    enum SwitchError {
        SWITCH_NO_USER = 1,
        SWITCH_UNKNOWN_USER = 2,
        SWITCH_ROOT = 3,
        SWITCH_UID_MISMATCH = 4,
        SWITCH_BAD_GROUP = 5,
        SWITCH_SYSTEM = 6,
        SWITCH_ORDER = 7,
    };

private:
    // Runs one privileged step of the switch as root and returns to the owner's effective uid: 0, or
    // SWITCH_SYSTEM with the failed call noted.
    int as_root(const char* call, const std::function<int()>& step);

    // The account that setUserEuid resolved, and what the last failing step met.
    int switch_uid_ = -1;
    int switch_account_uid_ = -1;
    int switch_gid_ = -1;
    std::vector<unsigned int> switch_groups_;
    string switch_home_;
    int switch_errno_ = 0;
    const char* switch_call_ = "";

    int uid_ = -1;
    int gid_ = -1;
    string user_;
    string group_;
    string home_;
    Vector<int> groups_;
    string security_identity_;
    string exported_kind_;
    string exported_file_;
    std::vector<unsigned char> exported_bytes_;
};
