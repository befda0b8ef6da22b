// This host as the job manager uses it: the process's own machine record. Mail to the administrators goes
// through the framework's sender (kzrapi/mail/AdminMail.h).
#pragma once

class KzMachine;

// The process's own machine record (in the machine table; no reference for the caller), null when the
// table has none.
KzMachine* own_machine();
