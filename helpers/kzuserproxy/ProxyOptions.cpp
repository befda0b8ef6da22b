/*
 * Translates between the command line and a ProxyArguments value holding mode bits and the -p
 * fields. Parsing walks the arguments, adds bits as it goes and stops at the first conflict; for
 * -p it splits a single argument into words and checks them. The reverse direction writes the
 * accepted values as one string that the same parser can read in the next process image, so field
 * order and separators must agree on both sides. Bits are only ever added, so the caller has to
 * start from a fresh value.
 */
#include "helpers/kzuserproxy/ProxyOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kzrapi/base/dprintf.h"

namespace userproxy {

namespace {

// Runs of blanks, tabs and newlines count as one separator, so no empty word is produced: "-p  /a
// 7" gives three words.
std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        } else {
            word += *p;
        }
    }
    // The last word has no separator after it and is stored here.
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

bool number_of(const std::string& word, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(word.c_str(), &end, 10);
    // The word must be a decimal number to its very end, so "12x" fails, and it must fit an int.
    // strtol reports values beyond long through errno, which is why errno is zeroed first. On
    // failure out keeps its old value.
    if (word.empty() || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// The fields of -p from text; false with out.fault set when they do not fit.
bool read_parse_fields(const char* text, ProxyArguments& out) {
    dprintfx(D_FULLDEBUG, "Received argv[2] %s\n", text);
    std::vector<std::string> w = words_of(text);
    // The option itself is counted as word 0. "-p /home/a 12 node1 2 a.out 3 -rw" has eight words,
    // and seven without the mode. This test must stay ahead of the loop and the indexing below,
    // which rely on at least seven words and at most the eight names.
    if (w.size() < 7 || w.size() > 8) {
        out.fault = "the -p argument has " + std::to_string(w.size()) +
                    " words where it takes 7 or 8 (the option, DIR JOBID HOST STEPS NAME CODE, and -w or "
                    "-rw); no field may hold a blank";
        return false;
    }
    static const char* const kNames[] = {"option",     "submit directory", "job id",       "schedd host",
                                         "step count", "executable name",  "routing code", "mode"};
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i].size() > kMaxField) {
            out.fault = std::string("the ") + kNames[i] + " of the -p argument is longer than " +
                        std::to_string(kMaxField) + " characters";
            return false;
        }
    }
    // This also catches a blank inside a field that slipped past the word count: with "/my dir" as
    // directory and no mode there are eight words, but word 2 is "dir" and not a number.
    if (!number_of(w[2], out.job_id) || !number_of(w[4], out.step_count) ||
        !number_of(w[6], out.routing_code)) {
        out.fault = "the job id, step count and routing code of the -p argument must be numbers";
        return false;
    }
    out.submit_dir = w[1];
    out.schedd_host = w[3];
    out.executable = w[5];
    const std::string trailing = w.size() == 8 ? w[7] : std::string();
    dprintfx(D_FULLDEBUG, "Received %s %s %d %s %d %s %d %s\n", w[0].c_str(), out.submit_dir.c_str(),
             out.job_id, out.schedd_host.c_str(), out.step_count, out.executable.c_str(), out.routing_code,
             trailing.c_str());
    // The trailing mode follows the same conflict rules as a separate -w or -rw argument. A
    // conflict leaves the fault text empty, so only the usage is printed.
    if (trailing == "-w") {
        if (out.mode & (MODE_DELETE | COPY_FILE_READ)) {
            return false;
        }
        dprintfx(D_FULLDEBUG, "setting copy_file_write\n");
        out.mode |= COPY_FILE_WRITE;
    } else if (trailing == "-rw") {
        if (out.mode & MODE_DELETE) {
            return false;
        }
        dprintfx(D_FULLDEBUG, "setting copy_file_read and copy_file_write\n");
        out.mode |= COPY_FILE_READ | COPY_FILE_WRITE;
    }
    return true;
}

}  // namespace

ParseOutcome parse_proxy_arguments(int argc, char** argv, ProxyArguments& out) {
    if (argc < 2) {
        return ARGS_USAGE;
    }
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        dprintfx(D_FULLDEBUG, "%s: argv[%d] = %s.\n", __func__, i, a);
        if (a[0] != '-') {
            continue;
        }
        // Only the second character selects the case, so a whole "-p /home/a 12 ..." string passed
        // as one argument lands in case 'p'.
        switch (a[1]) {
            case 'd':
                // Deleting excludes copying in either order: this case refuses earlier copy bits,
                // and the copy cases refuse an earlier delete bit.
                if (out.mode & (COPY_FILE_WRITE | COPY_FILE_READ)) {
                    return ARGS_USAGE;
                }
                out.mode |= MODE_DELETE;
                break;
            case 'f':
                if (out.mode & MODE_IDENTIFY) {
                    return ARGS_USAGE;
                }
                out.mode |= MODE_OWNER;
                break;
            case 'i':
                if (out.mode & MODE_OWNER) {
                    return ARGS_USAGE;
                }
                out.mode |= MODE_IDENTIFY;
                break;
            case 'p':
                if (out.mode & (MODE_DELETE | COPY_FILE_READ)) {
                    return ARGS_USAGE;
                }
                out.mode |= MODE_PARSE;
                if (argc < 3) {
                    out.fault = "-p takes its fields from the second argument, and there is none";
                    return ARGS_USAGE;
                }
                // The fields are taken from argv[2] wherever -p was found, hence the argc test
                // above.
                if (!read_parse_fields(argv[2], out)) {
                    return ARGS_USAGE;
                }
                break;
            case 'r':
                if (out.mode & MODE_DELETE) {
                    return ARGS_USAGE;
                }
                // A three-character option is "-rw" or an error, so "-rx" is refused. Separate -r
                // and -w arguments are refused in either order; asking for both takes "-rw".
                if (std::strlen(a) == 3) {
                    if (a[2] != 'w') {
                        return ARGS_USAGE;
                    }
                    out.mode |= COPY_FILE_READ | COPY_FILE_WRITE;
                } else {
                    if (out.mode & COPY_FILE_WRITE) {
                        return ARGS_USAGE;
                    }
                    out.mode |= COPY_FILE_READ;
                }
                break;
            case 'v':
                return ARGS_VERSION;
            case 'w':
                if (out.mode & (MODE_DELETE | COPY_FILE_READ)) {
                    return ARGS_USAGE;
                }
                dprintfx(D_FULLDEBUG, "setting copy_file_write\n");
                out.mode |= COPY_FILE_WRITE;
                break;
            default:
                return ARGS_USAGE;
        }
    }
    return ARGS_OK;
}

// Writes the fields in the order read_parse_fields expects. For job 12 with two steps and a write
// mode the result is "-p /home/a 12 node1 2 a.out 3 -w". Parsed fields hold no blanks, so joining
// them with single spaces splits back into the same words.
std::string build_mode_argument(const ProxyArguments& args) {
    std::string m;
    if (args.mode & MODE_PARSE) {
        m = "-p " + args.submit_dir + " " + std::to_string(args.job_id) + " " + args.schedd_host + " " +
            std::to_string(args.step_count) + " " + args.executable + " " + std::to_string(args.routing_code);
    }
    const char* op = nullptr;
    // Both bits must be tested first, or a read-write request would come out as "-r".
    if ((args.mode & COPY_FILE_READ) && (args.mode & COPY_FILE_WRITE)) {
        op = "-rw";
    } else if (args.mode & COPY_FILE_READ) {
        op = "-r";
    } else if (args.mode & COPY_FILE_WRITE) {
        op = "-w";
    } else if (args.mode & MODE_DELETE) {
        op = "-d";
    }
    if (op != nullptr) {
        // The space is needed only after -p fields; without them the result is the bare option, or
        // an empty string when no work mode is set.
        if (!m.empty()) {
            m += " ";
        }
        m += op;
    }
    return m;
}

}  // namespace userproxy
