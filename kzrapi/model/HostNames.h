// Host names as the commands and daemons compare, print and hand them on.
#pragma once

#include "kzrapi/base/kzstring.h"

// The framework's comparison form of a host name: lower case, without a trailing '.'.
void adjustHostName(string& name);
// Replaces name by the host's full (canonical) name as the resolver gives it; unchanged when the name does
// not resolve.
void formFullHostname(string& name);
// True for a name that may be handed to a program as a host name: 1 to 255 characters, letters, digits,
// '.', '-' and '_', beginning with a letter or a digit (so it can never be taken for an option or for
// shell syntax).
bool validHostName(const char* name);
