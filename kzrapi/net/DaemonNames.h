// Names the programs of a node share: the file names of the execution daemon's Unix-domain sockets in the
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
