// Names the programs of a node share: the file names of the execution daemon's Unix-domain sockets in the
// communication directory, and the program names of the daemons that the master starts.
#pragma once

// The execution daemon's Unix-domain datagram socket, in the communication directory (the keyboard-idle
// daemon sends its XEvent datagrams there).
inline constexpr const char* StartdUnixDgramFileName = "startd_unix_dgram";

// The keyboard-idle daemon's program name, and its name in the DCE logs.
inline constexpr const char* kbddName = "Kelda_kbdd";
inline constexpr const char* kbddName_DCE = "Kelda_kbdd_DCE";
