// The command-line helpers that every query and administration command links (kzrq, kzrstatus, kzrconfig,
// kzrctl, kzrmovespool, kzrclusterauth, kzracctmrg): word and identifier collectors, the step and job
// lists of the query filters, cluster names, the central-manager record file, the ASCII check of the
// command line, the exits and the exit code, small utilities over NULL-terminated string arrays, and the
// column primitives of the tabular listings.
//
// Every message goes through dprintfx with the flags 0x83 (a catalog message) and MyName, the running
// command's name, as %1$s. The lists, arrays and copies handed back belong to the caller. The commands are
// single-threaded: the truncation buffer and the exit code are process-wide and unguarded.
#pragma once

#include <cstdio>

#include "kzrapi/base/kzstring.h"
#include "kzrapi/model/ProcId.h"
#include "kzrapi/lib/SimpleVector.h"

class KzCluster;
class Printer;

// The running command's name ("kzrctl" ...), %1$s of every message. Each command sets it first thing.
extern const char* MyName;

// One column of a tabular listing. width > 0: a fixed column (padded and cut to the width); width < 0: a
// minimum (padded to the magnitude, never cut); 0: the text as it is.
struct DISPLAY_RECORD {
    const char* header;
    int catalog_set;
    int message_number;
    int width;
};

// A string node of create_new_list.
struct STRING_LIST_NODE {
    char* text;
    STRING_LIST_NODE* next;
};

// ---- Word and identifier collectors. A cursor is the caller's position in a NULL-terminated word array;
// a collector takes the words from the cursor up to NULL or a word beginning with "-" and leaves the cursor
// on the first word it did not take.

// A NULL-terminated list of copies of the words; NULL when the cursor stands on NULL or memory runs out
// (8393-010 printed). On "-x" the list is empty and the cursor stays.
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);
// As GetStrings; with normalize 1 each word in the framework's host-name form (adjustHostName).
char** GetHosts(char*** cursor, int normalize);
char** GetHosts2(char*** cursor, int* count);
// GetProcs2: 1 and a zero-terminated array of identifiers for the words up to the next option (each word cut
// at its first "@"), with the count; 0 on a bad identifier (8393-232) or no memory. GetProcs converts every
// word up to the end of the list, options included, and gives no count.
int GetProcs(char*** cursor, PROC_ID** ids);
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);
// The step list ("host.job.step") and the job list ("host.job") of the identifiers; 0 (both NULL) for no
// identifiers or no memory.
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count, int* job_count);
// Adds the cluster names up to the next option to names (each once); "all" adds the multicluster's own
// name and its remote clusters that exchange jobs both ways, "any" ends the command with exit code 1.
void GetClusters(char*** cursor, KzCluster* cluster, SimpleVector<string>& names);

// ---- The central-manager record file "Kelda_CM" of a directory.
FILE* OpenCmFile(const char* directory, const char* mode);
// A heap copy of its first 256 bytes at most; NULL when it cannot be opened.
char* ReadCmRec(const char* directory);

// ---- The printers of a command: standard output (made the default printer), standard error and, when
// asked for, a quiet one that writes to /dev/null; each with the catalog "kelda.cat" for MyName.
struct CommandPrinters {
    Printer* out = nullptr;
    Printer* err = nullptr;
    Printer* quiet = nullptr;
};
void OpenCommandPrinters(CommandPrinters& printers, bool quiet);
// Clears the default printer, gives back each printer, flushes the output and exits with code.
[[noreturn]] void CloseCommandPrintersAndExit(CommandPrinters& printers, int code);
// True, after 8393-297, when an argument holds a character outside the ASCII character set.
bool RefuseNonAsciiArguments(int argc, char** argv);
// A short usage line: "Usage: %1$s" (catalog set 1, number 41) with MyName, then the pieces of set 1 in
// order (each with flags 0x83), then "\n".
struct UsagePiece {
    int number;
    const char* text;
};
void PrintUsageLine(const UsagePiece* pieces, size_t count);
// What every extended usage shows after its short usage: a blank line, "Options:" and the -?, -H and -v
// paragraphs (catalog set 1, numbers 61, 63, 62, 119), each followed by a blank line.
void PrintStandardOptionsHelp();
// The start of a command: MyName := name, the process's thread, its printers; false when an argument is
// not ASCII (8393-297 printed).
bool StartCommand(const char* name, CommandPrinters& printers, bool quiet, int argc, char** argv);
// True when a word of the command line (its own name included) begins with "-?".
bool ShortUsageAsked(int argc, char** argv);
// The first resource manager of the configuration the command read; after 8393-023 (no configuration) or
// the "not defined" message, the empty text.
string FirstResourceManager();

// ---- Checks, exits and the exit code.
// 0 when every word of argv passes nls_verify_string, else its result for the first word that does not.
int NLS_CommandLineCheck(int argc, char** argv, char* program);
// 8393-010 and exit code 1.
[[noreturn]] void OutOfMemory();
// 8393-176 and exit code 1.
[[noreturn]] void InternalErrors();
void NewLine();
void set_rc(int rc);
int get_rc();

// ---- Small utilities.
// -1 for a negative value, else the smaller of value and limit.
int z_imax(int value, int limit);
// The entries before the first NULL; 0 for a NULL list.
int size_of_list(void** list);
STRING_LIST_NODE* create_new_list(char* text);
// Appends a copy of text unless an equal entry is there (*list is reallocated).
void add_string_to_list(char*** list, char* text);
// text when it is shorter than length, else its first length characters (at most 4095) in a buffer that the
// next call overwrites.
char* trunc_string(char* text, int length);

// ---- The category list of -f and -r.
// The checker of one category name (the command's own table): 0 with the code, -1 not a category, -2 a
// category already in codes[0..taken).
using UserFormatChecker = int (*)(const char* category, int* codes, int taken, int* code);
void SetUserFormatChecker(UserFormatChecker checker);
// The codes of the words that begin with "%" and their number; 0, or -1 when a word was refused (8393-296,
// 8393-293) or the list was empty. codes must hold one entry per such word.
int GetUserFormatList(char*** cursor, int* codes, int* count);

// ---- Column primitives.
void print_with_width(string& out, DISPLAY_RECORD* column, const char* text, int right);
void print_separator(string& out, DISPLAY_RECORD* column, const char* unit);
void resize_disp_rec(DISPLAY_RECORD* column, const char* text);
void resize_disp_rec(DISPLAY_RECORD* column, int width);
void set_disp_rec(DISPLAY_RECORD* column, const char* header, int set, int number, int width);
