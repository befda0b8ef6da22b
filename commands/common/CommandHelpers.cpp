// The collectors, identifier lists, cluster names, record file, checks, exits and string utilities of the
// shared command-line helpers.
#include "commands/common/CommandHelpers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "kzrapi/base/Printer.h"
#include "kzrapi/base/PrinterObj.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/net/NetProcess.h"
#include "kzrapi/thread/Thread.h"
#include "kzrapi/model/HostNames.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"

// StartCommand stores the caller's pointer here, not a copy, so the name must stay alive as long
// as messages may be printed.
const char* MyName = "";

namespace {

// Lists are first made with room for 128 entries and grow by 32; one slot more always holds the NULL
// (or zero record) that ends them.
constexpr int kFirstCapacity = 128;
constexpr int kGrowth = 32;

int exit_code = 0;
// The one buffer behind trunc_string: each call that shortens a text overwrites the result of the
// one before.
char trunc_buffer[4096];

// Only prints; whether to return a failure or to exit is left to the caller.
void no_memory_message() {
    dprintfx(0x83, 1, 9, "%1$s: 8393-010 Unable to allocate memory.\n", MyName);
}

// A cleared array of capacity + 1 elements.
template <class T>
T* new_list(int capacity) {
    // calloc clears the elements, so a list is properly ended at every moment while it is being
    // filled: a null pointer ends a word list, job number 0 a list of ids.
    return static_cast<T*>(std::calloc(static_cast<size_t>(capacity) + 1, sizeof(T)));
}

// Grows list by kGrowth elements, clearing the kGrowth + 1 elements from count on. False (the list
// untouched) when memory runs out.
template <class T>
bool grow(T*& list, int& capacity, int count) {
    // The result goes into a separate pointer so that the old list can still be freed when realloc
    // fails. Callers grow only when count equals capacity, which makes the cleared part end
    // exactly at the end of the array: at 128 there is room for 161 elements, 128 to 160 are
    // cleared, and the capacity becomes 160.
    void* bigger = std::realloc(list, (static_cast<size_t>(capacity) + kGrowth + 1) * sizeof(T));
    if (bigger == nullptr) {
        return false;
    }
    list = static_cast<T*>(bigger);
    std::memset(list + count, 0, (kGrowth + 1) * sizeof(T));
    capacity += kGrowth;
    return true;
}

void free_words(char** list, int count) {
    for (int i = 0; i < count; ++i) {
        std::free(list[i]);
    }
    std::free(list);
}

// The end of the arguments is not an option, while a lone "-" is one.
bool is_option(const char* word) {
    return word != nullptr && word[0] == '-';
}

// The word collectors' one algorithm; normalize makes each word a host name in the comparison form.
char** collect_words(char*** cursor, int* count, bool normalize) {
    // Set before anything can return, so the count is 0 on each early or failed return.
    if (count != nullptr) {
        *count = 0;
    }
    // No argument left gives a null pointer, but an option in first place gives an empty list
    // below, so a caller can tell the two apart.
    if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr) {
        return nullptr;
    }
    int capacity = kFirstCapacity;
    char** list = new_list<char*>(capacity);
    if (list == nullptr) {
        no_memory_message();
        return nullptr;
    }
    if (is_option(**cursor)) {
        return list;
    }
    int taken = 0;
    // The cursor moves past each word taken, so on success it rests on the option or the NULL that
    // stopped the loop, and the caller can go on parsing from there.
    while (**cursor != nullptr && !is_option(**cursor)) {
        // The 129th word is the first to need more room; growing before it is stored keeps a
        // cleared element behind the last word.
        if (taken == capacity && !grow(list, capacity, taken)) {
            no_memory_message();
            free_words(list, taken);
            return nullptr;
        }
        char* copy = nullptr;
        if (normalize) {
            // adjustHostName changes the string it is given, so it works on a copy and the
            // argument itself stays as typed.
            string name(**cursor);
            adjustHostName(name);
            copy = strdupx(name.data());
        } else {
            copy = strdupx(**cursor);
        }
        if (copy == nullptr) {
            no_memory_message();
            free_words(list, taken);
            return nullptr;
        }
        list[taken++] = copy;
        ++*cursor;
    }
    if (count != nullptr) {
        *count = taken;
    }
    return list;
}

// Returns 1 for success, which includes an empty list when there are no words, and 0 for failure.
// With to_option the words end at the next option and are cut at "@"; without it everything up to
// the NULL is read as an id, even a word that begins with "-".
int collect_procs(char*** cursor, PROC_ID** ids, int* count, bool to_option) {
    if (count != nullptr) {
        *count = 0;
    }
    int capacity = kFirstCapacity;
    PROC_ID* list = new_list<PROC_ID>(capacity);
    *ids = list;
    if (list == nullptr) {
        no_memory_message();
        return 0;
    }
    if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr ||
        (to_option && is_option(**cursor))) {
        return 1;
    }
    int taken = 0;
    while (**cursor != nullptr && !(to_option && is_option(**cursor))) {
        char* word = **cursor;
        if (to_option) {
            char* save = nullptr;
            // The cut is made in the argument's own text, which is why the result is ignored:
            // "host.12.0@east" is left as "host.12.0" in argv as well.
            strtok_rx(word, "@", &save);
        }
        PROC_ID* id = ConvertToProcId(word);
        if (id == nullptr) {
            dprintfx(
                0x83, 12, 8,
                "%1$s: 8393-232 The format of character string specified \"%2$s\" is not valid for a Keldane "
                "job or job step.\n",
                MyName, word);
            // One bad word gives up the whole list: the host strings of the ids already taken are
            // freed with it, and the caller gets a null list and a count of 0.
            for (int i = 0; i < taken; ++i) {
                std::free(list[i].host);
            }
            std::free(list);
            *ids = nullptr;
            return 0;
        }
        // Growing may move the array, so the caller's pointer is set again afterwards.
        if (taken == capacity && !grow(list, capacity, taken)) {
            no_memory_message();
            std::free(id->host);
            std::free(id);
            *ids = list;
            return 0;
        }
        *ids = list;
        list[taken].job_number = id->job_number;
        list[taken].step_number = id->step_number;
        // The list takes over the host string, so only the id record itself is freed next.
        list[taken].host = id->host;
        std::free(id);
        ++taken;
        ++*cursor;
    }
    if (count != nullptr) {
        *count = taken;
    }
    return 1;
}

}  // namespace

// Without a count the caller finds the end by the closing NULL, as size_of_list does.
char** GetStrings(char*** cursor) {
    return collect_words(cursor, nullptr, false);
}

char** GetStrings2(char*** cursor, int* count) {
    return collect_words(cursor, count, false);
}

char** GetHosts(char*** cursor, int normalize) {
    // Only the value 1 asks for normalizing; any other number keeps the names as typed.
    return collect_words(cursor, nullptr, normalize == 1);
}

char** GetHosts2(char*** cursor, int* count) {
    return collect_words(cursor, count, true);
}

int GetProcs(char*** cursor, PROC_ID** ids) {
    return collect_procs(cursor, ids, nullptr, false);
}

int GetProcs2(char*** cursor, PROC_ID** ids, int* count) {
    return collect_procs(cursor, ids, count, true);
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
    int s = 0;
    int j = 0;
    return CreateSteplistJoblist2(steps, jobs, ids, &s, &j);
}

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count, int* job_count) {
    *steps = nullptr;
    *jobs = nullptr;
    *step_count = 0;
    *job_count = 0;
    // A record with job number 0 ends the ids. An empty list returns 0 with both results null,
    // just as running out of memory does.
    if (ids == nullptr || ids[0].job_number == 0) {
        return 0;
    }
    int step_capacity = kFirstCapacity;
    int job_capacity = kFirstCapacity;
    char** step_list = new_list<char*>(step_capacity);
    char** job_list = new_list<char*>(job_capacity);
    if (step_list == nullptr || job_list == nullptr) {
        std::free(step_list);
        std::free(job_list);
        no_memory_message();
        return 0;
    }
    int ns = 0;
    int nj = 0;
    for (PROC_ID* id = ids; id->job_number != 0; ++id) {
        // Room is made in both lists first, because the record has not yet been sorted into one of
        // them.
        if ((ns == step_capacity && !grow(step_list, step_capacity, ns)) ||
            (nj == job_capacity && !grow(job_list, job_capacity, nj))) {
            no_memory_message();
            return 0;
        }
        // Malformed records are passed over silently, so the two counts can add up to less than
        // the number of ids. The limit on the host also keeps the text within its buffer: 255
        // characters, two dots, two numbers of up to 10 digits and the NUL make 278 of 300 bytes.
        if (id->job_number < 0 || id->host == nullptr || std::strlen(id->host) > 255 ||
            id->step_number < -1) {
            continue;
        }
        char text[300];
        // Step -1 stands for a whole job: host "a", job 12 gives "a.12" in the job list, while
        // step 0 of it gives "a.12.0" in the step list.
        if (id->step_number == -1) {
            std::snprintf(text, sizeof text, "%s.%d", id->host, id->job_number);
            job_list[nj++] = strdupx(text);
        } else {
            std::snprintf(text, sizeof text, "%s.%d.%d", id->host, id->job_number, id->step_number);
            step_list[ns++] = strdupx(text);
        }
    }
    *steps = step_list;
    *jobs = job_list;
    *step_count = ns;
    *job_count = nj;
    return 1;
}

// Adds to whatever names already holds, keeping the order of first appearance and leaving out
// duplicates.
void GetClusters(char*** cursor, KzCluster* cluster, SimpleVector<string>& names) {
    auto add = [&names](const string& name) {
        if (!names.find(name)) {
            names.insert(name);
        }
    };
    if (cursor == nullptr || *cursor == nullptr) {
        return;
    }
    while (**cursor != nullptr && !is_option(**cursor)) {
        string word(**cursor);
        word.strip();
        // The cursor moves on before the word is looked at; otherwise the continue statements
        // below would meet the same word for ever.
        ++*cursor;
        if (word == "any") {
            dprintfx(D_ALWAYS, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
                     "any");
            std::exit(1);
        }
        // Outside a multicluster "all" adds nothing. Inside one, with local cluster A, B linked
        // both ways and C outbound only, it adds A and then B.
        if (word == "all") {
            if (cluster == nullptr || !cluster->multicluster()) {
                continue;
            }
            Ref<KzMCluster> local =
                Ref<KzMCluster>::adopt(cluster->getMCluster(), "KzMCluster* KzCluster::getMCluster()");
            if (!local) {
                continue;
            }
            add(local->name());
            // The remote clusters with which this cluster exchanges jobs both ways.
            for (Ref<KzMCluster>& remote : KzMCluster::members()) {
                if (remote.get() == local.get() || remote->name() == local->name()) {
                    continue;
                }
                if (remote->outboundSchedds().size() > 0 && remote->inboundSchedds().size() > 0) {
                    add(remote->name());
                }
            }
            continue;
        }
        add(word);
    }
}

FILE* OpenCmFile(const char* directory, const char* mode) {
    if (directory == nullptr) {
        return nullptr;
    }
    // With this mask a newly created file gets mode 0644 whatever mask the user has set. The mask
    // belongs to the whole process, so it is put back right after the open.
    mode_t old = ::umask(022);
    string path = directory;
    path += "/Kelda_CM";
    FILE* f = std::fopen(path.data(), mode);
    ::umask(old);
    return f;
}

char* ReadCmRec(const char* directory) {
    FILE* f = OpenCmFile(directory, "rb");
    if (f == nullptr) {
        return nullptr;
    }
    // At most 256 bytes are read and the last element is kept for the NUL; a longer record is cut
    // there. The caller owns the returned copy, and gets null when the file cannot be opened.
    char bytes[257];
    size_t n = std::fread(bytes, 1, 256, f);
    std::fclose(f);
    bytes[n] = '\0';
    return strdupx(bytes);
}

void OpenCommandPrinters(CommandPrinters& p, bool quiet) {
    // p.quiet is set only in this case; CloseCommandPrintersAndExit tests it for null before
    // releasing it.
    if (quiet) {
        FILE* dev_null = std::fopen("/dev/null", "a");
        p.quiet = new Printer(new PrinterToFile(dev_null, "/dev/null", 1, true), 1);
        p.quiet->catalog("kelda.cat", MyName, 0);
        // Each get_ref here is matched by the rel_ref under the same name in
        // CloseCommandPrintersAndExit.
        p.quiet->get_ref(MyName);
    }
    p.out = new KzPrinter(new PrinterToStdout("stdout"), 1);
    p.out->catalog("kelda.cat", MyName, 0);
    p.out->get_ref(MyName);
    Printer::setDefPrinter(p.out);
    p.err = new KzPrinter(new PrinterToStderr("stderr"), 0x80000000);
    p.err->catalog("kelda.cat", MyName, 0);
    p.err->get_ref(MyName);
}

void CloseCommandPrintersAndExit(CommandPrinters& p, int code) {
    // The default printer is cleared first, so that it does not point to a printer whose reference
    // has been given up.
    Printer::setDefPrinter(nullptr);
    for (Printer* printer : {p.out, p.err, p.quiet}) {
        if (printer != nullptr) {
            printer->rel_ref(MyName);
        }
    }
    std::fflush(nullptr);
    ::exit(code);
}

// True means that the arguments were refused and the message is already printed; ending the
// command is left to the caller.
bool RefuseNonAsciiArguments(int argc, char** argv) {
    if (NLS_CommandLineCheck(argc, argv, const_cast<char*>(MyName)) == 0) {
        return false;
    }
    dprintfx(
        0x83, 15, 89,
        "%1$s: 8393-297 The arguments of this command contain characters not in the ASCII character set. "
        "Exiting.\n",
        MyName);
    return true;
}

bool StartCommand(const char* name, CommandPrinters& printers, bool quiet, int argc, char** argv) {
    // The name comes first because the printers opened below use it for their catalog and
    // references, and the refusal message prints it.
    MyName = name;
    dprintf_set_command(MyName);
    // A thread that already has its Thread object is not adopted a second time.
    if (Thread::current() == nullptr) {
        Thread::adopt(name);
    }
    OpenCommandPrinters(printers, quiet);
    // The printers are open even when this returns false, so the caller still has to close them.
    return !RefuseNonAsciiArguments(argc, argv);
}

void PrintUsageLine(const UsagePiece* pieces, size_t count) {
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    for (size_t i = 0; i < count; ++i) {
        // Each piece is itself the format and gets no arguments, so it must not hold conversions.
        // The pieces run on in one line until the newline after the loop.
        dprintfx(0x83, 1, pieces[i].number, pieces[i].text);
    }
    dprintfx(3, "\n");
}

void PrintStandardOptionsHelp() {
    dprintfx(3, "\n");
    dprintfx(0x83, 1, 61, "Options:");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
    dprintfx(3, "\n\n");
    dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
    dprintfx(3, "\n\n");
    dprintfx(
        0x83, 1, 119,
        " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
        "operating system used to build the command.");
    dprintfx(3, "\n\n");
}

bool ShortUsageAsked(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        // Only the first two characters are compared, so "-?x" asks for the usage too.
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            return true;
        }
    }
    return false;
}

// An empty string means failure, and the reason has then been printed already.
string FirstResourceManager() {
    if (NetProcess::theConfig == nullptr || KzConfig::this_cluster == nullptr) {
        dprintfx(0x83, 1, 16, "%1$s: 8393-023 Could not obtain configuration data.\n", MyName);
        return string();
    }
    Vector<string> managers;
    KzConfig::this_cluster->get_list(KW_RESOURCE_MGR_LIST, managers);
    if (managers.size() == 0 || managers[0].empty()) {
        dprintfx(3, "%1$s: The resource manager is not defined in the Keldane configuration file.\n", MyName);
        return string();
    }
    return managers[0];
}

int NLS_CommandLineCheck(int argc, char** argv, char* program) {
    // Starts at the program's own name and stops at the first word that fails, returning that
    // word's code.
    for (int i = 0; i < argc; ++i) {
        int rc = nls_verify_string(program, argv[i]);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Does not return, so the list functions below go on after calling it as if the allocation had
// succeeded.
void OutOfMemory() {
    no_memory_message();
    std::exit(1);
}

void InternalErrors() {
    dprintfx(0x83, 7, 32, "%1$s: 8393-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

void NewLine() {
    dprintfx(0x83, 15, 6, "%1$s\n", "");
}

// Only stores the code for get_rc; OutOfMemory and InternalErrors exit with 1 whatever is stored.
void set_rc(int rc) {
    exit_code = rc;
}

int get_rc() {
    return exit_code;
}

// Caps value at limit and turns a negative value into -1: with limit 10, 3 stays 3, 12 becomes 10
// and -5 becomes -1.
int z_imax(int value, int limit) {
    if (value < 0) {
        return -1;
    }
    return value < limit ? value : limit;
}

int size_of_list(void** list) {
    int n = 0;
    while (list != nullptr && list[n] != nullptr) {
        ++n;
    }
    return n;
}

// The node keeps its own copy of the text. A null text gives a null pointer, not an empty node.
STRING_LIST_NODE* create_new_list(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    auto* node = static_cast<STRING_LIST_NODE*>(std::malloc(sizeof(STRING_LIST_NODE)));
    if (node == nullptr) {
        OutOfMemory();
    }
    node->next = nullptr;
    node->text = strdupx(text);
    if (node->text == nullptr) {
        OutOfMemory();
    }
    return node;
}

void add_string_to_list(char*** list, char* text) {
    if (text == nullptr || list == nullptr) {
        return;
    }
    // The search for a duplicate also finds the end: n stops at the closing NULL, or stays 0 when
    // there is no list yet.
    int n = 0;
    if (*list != nullptr) {
        for (; (*list)[n] != nullptr; ++n) {
            if (strcmpx((*list)[n], text) == 0) {
                return;
            }
        }
    }
    // Room for the old entries, the new one and the NULL: with two entries, four pointers. The
    // list must come from malloc or its kin, and the caller's pointer is set again at the end
    // because realloc may move it.
    auto** bigger = static_cast<char**>(std::realloc(*list, (static_cast<size_t>(n) + 2) * sizeof(char*)));
    if (bigger == nullptr) {
        OutOfMemory();
    }
    bigger[n] = strdupx(text);
    if (bigger[n] == nullptr) {
        OutOfMemory();
    }
    bigger[n + 1] = nullptr;
    *list = bigger;
}

char* trunc_string(char* text, int length) {
    if (text == nullptr) {
        return text;
    }
    // A shorter text comes back as the caller's own pointer. One of exactly length characters is
    // already copied to the shared buffer, unchanged.
    if (static_cast<int>(std::strlen(text)) < length) {
        return text;
    }
    // Keeps the first length characters, so "abcdef" with 3 gives "abc". The buffer allows 4,095
    // at most, and a negative length gives an empty text.
    int n =
        length < static_cast<int>(sizeof trunc_buffer) ? length : static_cast<int>(sizeof trunc_buffer) - 1;
    if (n < 0) {
        n = 0;
    }
    std::memcpy(trunc_buffer, text, static_cast<size_t>(n));
    trunc_buffer[n] = '\0';
    return trunc_buffer;
}
