// Names the programs of a node share: the file names of the daemons' Unix-domain sockets in the
// communication directory, and the program names of the daemons that the master starts.
#pragma once

// The execution daemon's Unix-domain datagram socket, in the communication directory (the keyboard-idle
// daemon sends its XEvent datagrams there).
inline constexpr const char* StartdUnixDgramFileName = "startd_unix_dgram";
// Its Unix-domain stream socket there (the starters reach it through it).
inline constexpr const char* StartdUnixStreamFileName = "startd_unix_stream";

// The execution daemon's program name, its name in the DCE logs, and the service name of its stream port.
inline constexpr const char* startdName = "Kelda_startd";
inline constexpr const char* startdName_DCE = "Kelda_startd_DCE";
inline constexpr const char* StartdService = "StartdService";

// The keyboard-idle daemon's program name, and its name in the DCE logs.
inline constexpr const char* kbddName = "Kelda_kbdd";
inline constexpr const char* kbddName_DCE = "Kelda_kbdd_DCE";

// The region manager's program name, the service name of its stream port, and the file name of its
// Unix-domain stream socket in the communication directory (where the execution daemon of its host
// reaches it).
inline constexpr const char* regmgrName = "Kelda_region_mgr";
inline constexpr const char* RegionalManagerService = "RegionalManagerService";
inline constexpr const char* RegionalManagerUnixStreamFileName = "Kelda_region_mgr.stream";
