// Whether a host name names this machine. A configuration may name one machine twice (its own name and
// "localhost", or a name and an alias): the names are the same host when they resolve to an address of
// this machine, whatever their text.
#pragma once

#include <set>
#include <string>

// The addresses name resolves to (numeric texts, IPv4 and IPv6); empty when it does not resolve.
std::set<std::string> resolved_addresses(const char* name);

// The addresses of this machine's interfaces, loopback included.
std::set<std::string> local_addresses();

// True when name is own_name (Machine::nameCompare), or resolves to a loopback address or to an address
// of one of this machine's interfaces.
bool names_this_host(const char* name, const char* own_name);
