// Who may run a set-user-id program of the configuration (the configurator, the master's check of the
// configuration): root, or one of the configuration's administrators (KELDA_ADMIN). The caller names the
// master file (KELDA_CONFIG), so a caller who is not root makes the root-only file rule (ConfigFile.h) the
// process's for the whole run, and the administrators come only from what root could have written: a
// segment that root made and only root may write, else the configuration files.
#pragma once

#include <sys/types.h>

class KzError;

// Null when caller (the real user id the program was started by) may go on, else the refusal (its text
// names program). The master file record read here becomes the process's (KzConfig::setMasterConfig).
KzError* config_caller_refusal(const char* program, uid_t caller);
