// The names under which the region manager is known: its program name, the service name of its stream
// port, and the file name of its Unix-domain stream socket in the communication directory (where the
// execution daemon of its host reaches it).
#pragma once

constexpr const char* regmgrName = "Kelda_region_mgr";
constexpr const char* RegionalManagerService = "RegionalManagerService";
constexpr const char* RegionalManagerUnixStreamFileName = "Kelda_region_mgr.stream";
