/*
 * Wires the components to each other by reference, and gives the interface check and the reporter
 * callbacks that reach back into this object.
 */
#include "regmgr/RegMgrComponents.h"

#include "kzrapi/net/KzNetProcess.h"

// Members are built in the order of their declaration, so a component used during another's
// construction must be declared before it.
RegMgrComponents::RegMgrComponents(KzNetProcess* owner)
    : process(owner),
      mail(settings),
      path(subnets),
      pairing(path, machines, settings),
      receiver(path, subnets, changes),
      status(path, subnets, changes, machines, settings, mail),
      localCheck(settings, mail,
                 [this](std::vector<KzAdapterConfig::DownInterface>& down) {
                     // Runs at each check, not here; -1 makes the check log a failure and keep its
                     // list.
                     Ref<RegMgrMachine> own = ownMachine("LocalInterfaceCheck");
                     if (!own) {
                         return -1;
                     }
                     MachineLock held(*own, "static void RegMgrDaemon::sendAdapterStatus()",
                                      MachineLock::SHARED);
                     return KzAdapterConfig::getListOfDownInterfaces(down, own.get());
                 }),
      reporter(
          changes, localCheck,
          [this](OutboundTransAction* t) { return process != nullptr ? process->queueNegotiator(t) : 0; },
          [this](OutboundTransAction* t) {
              return process != nullptr ? process->queueResourceManager(t) : 0;
          }) {}

Ref<RegMgrMachine> RegMgrComponents::ownMachine(const char* label) {
    return RegMgrMachine::findOrMake(settings.machineName(), label);
}
