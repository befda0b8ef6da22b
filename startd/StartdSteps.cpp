// The daemon's side of the step lifecycle that is not a step's own: the I/O error of the execute directory,
// the merge of a finished starter's log, the end of a step its job manager does not know.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/mail/AdminMail.h"
#include "startd/Startd.h"

void Startd::handleIOerror() {
    if (io_error_reported_ == 0) {
        io_error_reported_ = 1;
        ioErrorMail(-1);
    }
    drainStartd();
}

void Startd::clean_starter_log(int pid) {
    string log;
    if (const KzStanza* v = KzConfig::local_values()) {
        log = v->get_string(KW_STARTER_LOG);
    }
    if (log.empty() || !starter_printer_) {
        return;
    }
    string own = log + "." + to_string(pid);
    for (const auto& [path, tries] :
         {std::pair<string, int>(own + ".old", 1), std::pair<string, int>(own, 10)}) {
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (attempt > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            struct stat st {};
            if (::stat(path.data(), &st) != 0) {
                dprintfx(D_FULLDEBUG, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n",
                         path.data(), log.data(), attempt);
                continue;
            }
            dprintfx(D_ALWAYS, "Initiating merge of starter log %s with %s.\n", path.data(), log.data());
            starter_printer_->dcopy(path.data());
            break;
        }
    }
}

void Startd::removeJob(const string& step_id) {
    // The step's starter is stopped; its end (the reaper) ends the step on this node.
    if (StepRef step = starter_table_->getEntryRef(step_id, "Startd::removeJob")) {
        step->kill_starter(SIGKILL);
    }
}
