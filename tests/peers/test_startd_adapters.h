// The adapter side of the stand-in execution daemon (tests/peers/test_startd), for the region manager's
// tests. It is on when --adapters is given; its node is --machine (the host its credentials name).
//
//   --adapters=FILE        the node's interfaces, one per line:
//                              adapter NAME ADDRESS NETMASK
//                              aggregate NAME MEMBER=ADDRESS/NETMASK MEMBER=ADDRESS/NETMASK ...
//                          (blank lines and lines beginning with '#' are skipped)
//   --region-manager=HOST  the region manager's host, --region-manager-port=N its stream port
//
// At start it sends its machine record with the adapter list (120 SendAllAdapters: one counted byte string
// holding the record as an in-memory record stream, list mode replace). A heartbeat map (190) is decoded,
// answered with int 0 and logged; from then on it sends "KZ_HB\n<machine>" from each pair's node address
// to the pair's region manager address at the map's port, every interval seconds.
//   SIGHUP   reads the adapters file again and sends 120 again;
//   SIGUSR1  sends 201 RemoveStartdMonitoring (empty body) and stops beating;
//   SIGUSR2  sends 191 AdapterStatus (the machine record as an Element);
//   SIGTSTP  stops beating, SIGCONT beats again.
// Log lines (the tests read them):
//   "TestStartd: sent 120 with N interfaces." / "TestStartd: sent 201." / "TestStartd: sent 191."
//   "TestStartd: heartbeat map: interval I port P pairs N: A>B A>B"
//   "TestStartd: beats stopped." / "TestStartd: beats resumed."
#pragma once

#include <vector>

class CommandTable;
class KzNetProcess;

namespace test_startd_adapters {

// Takes this side's options out of args (args[0] stays); true when the side is on.
bool take_options(std::vector<char*>& args);
bool on();
void register_commands(CommandTable& table);
// The signals this side handles (with the frame's own set).
void set_sigs(KzNetProcess& process);
// After the listeners run: the beater and the first adapter list.
void start();
// A signal of this side: true when it was one.
bool handle_signal(int sig);

}  // namespace test_startd_adapters
