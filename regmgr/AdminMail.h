// AdminMail: the region manager's mail to the administrators (KELDA_ADMIN, each name followed by a blank),
// subject "Kelda Region Notification", through the local mail program: a subnet of the region that is
// down, and an interface of the region manager's own machine that is down. Each mail's lines are catalog
// messages of set 20 (66: who reports, 67: the interface, 68: the subnet); the second line is also logged.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <vector>

#include "kzrapi/base/kzstring.h"

class RegionSettings;

class AdminMail {
public:
    // Hands one message (recipients, lines) to the mail program: 0, or -1.
    using Deliver = std::function<int(const string& recipients, const std::vector<string>& lines)>;

    explicit AdminMail(RegionSettings& settings);

    void mailToAdminSubnetDown(const string& subnet);
    void mailToAdminAdapterDown(const string& interface, const string& address, const struct in_addr& subnet);

    // The delivery (by default LocalMailer, the configured mail program).
    void setDeliver(Deliver deliver) { deliver_ = std::move(deliver); }
    static int deliverByLocalMailer(const string& recipients, const std::vector<string>& lines);

private:
    void send(const string& second_line);

    RegionSettings& settings_;
    Deliver deliver_;
};
