// LocalInterfaceCheck: the check of the region manager's own interfaces, made by the send-status thread
// when it is woken, at most once per heartbeat interval. An own interface found down is mailed about once;
// it is mailed again only after a check has seen it up. The mail names the interface, its address and its
// subnet (the address under its netmask).
#pragma once

#include <ctime>
#include <functional>
#include <vector>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/config/KzAdapterConfig.h"
#include "kzrapi/thread/Semaphore.h"

class AdminMail;
class RegionSettings;

class LocalInterfaceCheck {
public:
    // Lists the own interfaces that are down (KzAdapterConfig::getListOfDownInterfaces): below 0 on failure,
    // else their number.
    using Lister = std::function<int(std::vector<KzAdapterConfig::DownInterface>&)>;

    LocalInterfaceCheck(RegionSettings& settings, AdminMail& mail, Lister lister);

    void setLister(Lister lister) { lister_ = std::move(lister); }

    // The check when it is due at now (once per heartbeat interval).
    void check(time_t now);
    // The keys of the own interfaces reported down and not seen up since.
    std::vector<string> downLocalInterfaces();

private:
    RegionSettings& settings_;
    AdminMail& mail_;
    Lister lister_;
    Semaphore lock_;
    time_t last_check_ = 0;
    std::vector<string> down_;
};
