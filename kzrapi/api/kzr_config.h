// kzr_config: the configuration database work of kzrconfig, on the database named by the master
// configuration file's KeldaDB (docs/configuration-database.md).
//
//   rc = kzr_config(410, mode, list, &result, hosts, &error);
//
// mode 0 (initialise): list names the configuration files, read as one configuration in order; it is
//   checked as the configurator checks files, and replaces the stored configuration (the schema is made
//   or upgraded first). An embedded database is made when it does not exist.
// mode 1 (change): list holds "keyword=value" assignments, set for each of hosts ("default": the setting
//   for all machines); the changed configuration is checked as a whole and stored only when it is sound.
// mode 2 (display): list holds keywords; result becomes a NULL-terminated array (malloc, with malloc'd
//   texts; kzr_config_free releases it) of "host:keyword=value" for each host and keyword: the value as
//   written, "NULL" when none is set, "#source#value" when the host inherits it ("default" for the
//   setting for all machines, else the machine group's name).
// Modes 0 and 1 change the configuration: the caller (its real user) must be root or one of the stored
// configuration's administrators (KELDA_ADMIN).
//
// Results: 0 done; -1 bad arguments; -2 the database cannot be reached; -3 faults in the configuration,
// or an unknown keyword or host; -4 a database operation failed (nothing changed); -5 the database's
// schema does not fit this program; -6 the caller may not change the configuration; -7 the database holds
// no configuration; -10 the ODBC driver manager cannot be loaded; -11 the master configuration file names
// no database (KeldaDB). On failure *error holds the explanation (kz_error prints and frees it).
#pragma once

class KzError;

int kzr_config(int version, int mode, char** list, char*** result, char** hosts, KzError** error);
void kzr_config_free(char** result);
// Prints the error chain (print non-zero) and frees it; *error becomes null.
void kz_error(KzError** error, int print);
