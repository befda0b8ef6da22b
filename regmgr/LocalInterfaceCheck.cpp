/*
 * Compares the own interfaces now down with the keys already reported: keys no longer listed are
 * dropped, new ones are stored and mailed about. The lock is taken twice, first to claim the
 * check's turn and then to update the keys, and is free while the lister runs.
 * downLocalInterfaces() returns a copy of the keys made under the same lock.
 */
#include "regmgr/LocalInterfaceCheck.h"

#include <algorithm>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/model/KzAdapterHeartbeat.h"
#include "regmgr/AdminMail.h"
#include "regmgr/LockOrder.h"
#include "regmgr/RegionSettings.h"

LocalInterfaceCheck::LocalInterfaceCheck(RegionSettings& settings, AdminMail& mail, Lister lister)
    : settings_(settings),
      mail_(mail),
      lister_(std::move(lister)),
      lock_(LockClass::named(regmgr_lock::kCheckDownRegionManager)) {}

void LocalInterfaceCheck::check(time_t now) {
    static const char* fn = "static void RegMgrDaemon::sendAdapterStatus()";
    {
        NamedWriteLock held(lock_, fn, regmgr_lock::kCheckDownRegionManager);
        // With an interval of 30 and a check at 1000, calls up to 1029 return here and 1030 runs.
        if (now - last_check_ < settings_.adapterHeartbeatInterval()) {
            return;
        }
        // Set before the listing, so a failed listing also waits a full interval, and a second
        // caller meanwhile returns early.
        last_check_ = now;
    }
    // The own machine's lock is taken by the listing: not under this check's lock, which stands alone.
    std::vector<KzAdapterConfig::DownInterface> list;
    int rc = lister_ ? lister_(list) : -1;
    // A failure leaves down_ untouched; taking it for an empty list would report every down
    // interface as up.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "HB: getListOfDownInterfaces() failed.\n");
        return;
    }
    std::vector<KzAdapterConfig::DownInterface> to_mail;
    {
        NamedWriteLock held(lock_, fn, regmgr_lock::kCheckDownRegionManager);
        for (auto it = down_.begin(); it != down_.end();) {
            bool still = std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.key == *it; });
            if (still) {
                ++it;
                continue;
            }
            dprintfx(D_STEP,
                     rc == 0 ? "Region manager adapter %s has been Up now.\n"
                             : "Region manager adapter %s has been UP now.\n",
                     it->data());
            it = down_.erase(it);
        }
        for (const auto& d : list) {
            if (std::find(down_.begin(), down_.end(), d.key) != down_.end()) {
                continue;
            }
            // Stored at once, so a key listed twice is mailed once. With down_ {a, b} and list {b,
            // c}, a is erased and only c is mailed.
            down_.push_back(d.key);
            to_mail.push_back(d);
        }
    }
    // The mails go out after the lock is released.
    for (const auto& d : to_mail) {
        struct in_addr subnet {};
        KzAdapterHeartbeat::getSubnet(d.address, d.netmask, &subnet);
        mail_.mailToAdminAdapterDown(d.interface_name, d.address, subnet);
    }
}

std::vector<string> LocalInterfaceCheck::downLocalInterfaces() {
    NamedReadLock held(lock_, "std::vector<string> LocalInterfaceCheck::downLocalInterfaces()",
                       regmgr_lock::kCheckDownRegionManager);
    return down_;
}
