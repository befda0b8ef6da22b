// Specification numbers: the tags of a Context's items on the wire, and their names for the logs.
#pragma once

using KZ_Specification = int;

// A name for the logs; "SPECIFICATION_<n>" for a number without a name.
const char* specification_name(KZ_Specification specification);
