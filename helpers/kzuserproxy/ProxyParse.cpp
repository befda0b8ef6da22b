// -p of kzuserproxy: the job command file comes down the pipe, is parsed as the owner with the parser that
// kzsubmit uses, and the job goes back up (README.md, "The pipe protocol").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "helpers/kzuserproxy/KzUserProxy.h"
#include "helpers/kzuserproxy/TempFile.h"
#include "kzrapi/base/KzError.h"
#include "kzrapi/stream/FileDesc.h"
#include "kzrapi/jcf/JcfFile.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/stream/NetRecordStream.h"
#include "kzrapi/stream/PipedNetFile.h"

namespace {

// Frees the job whichever return parseUsersJCF takes.
struct JobDeleter {
    void operator()(Job* job) const { delete job; }
};

}  // namespace

// Returns 0 once the job has gone back, -2 when the command file did not arrive, -3 when the pipe
// failed on the way back, -1 for a failed kzparseV or a different step count, and otherwise the
// nonzero code of kzparseM. Separately, job_flag tells the job manager what comes next: 1
// announces the job, 2 says that there was no file or no valid job, 3 that the step count differs.
int KzUserProxy::parseUsersJCF(string&) {
    stream_status_ = 1;
    int job_flag = 1;
    int result = 0;
    std::unique_ptr<Job, JobDeleter> job;
    const userproxy::ProxyArguments& a = arguments();

    // Created exclusively: a name that someone planted in /tmp (a link to another file) is never opened.
    std::string path;
    int fd =
        userproxy::create_temporary("/tmp/kz_proxy_UJCF." + std::to_string(::getpid()) + ".", 0700, path);
    if (fd >= 0) {
        setJcfTmpFile(path.c_str());
    }
    std::unique_ptr<FileDesc> file(fd >= 0 ? new FileDesc(fd) : nullptr);
    // The null test comes first: without a temporary file nothing is received, and the job manager
    // reads flag 2 where receiveUsersJCF would have sent its ready flag 1.
    if (file == nullptr || receiveUsersJCF(*file, path.c_str()) != 0) {
        dprintfx(D_ALWAYS,
                 "(ZIDORA) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
        job_flag = 2;
        result = -2;
    } else {
        dprintfx(D_FULLDEBUG,
                 "(ZIDORA) parseUsersJCF: Calling kzparseM with submit_cwd %s, jobid %d, schedd_host %s, "
                 "executable_name %s, remote_submission %d\n",
                 a.submit_dir.c_str(), a.job_id, a.schedd_host.c_str(), a.executable.c_str(), 1);
        Job* parsed = nullptr;
        JcfError fault;
        result = kzparseM(path.c_str(), &parsed, KZ_PROTOCOL_VERSION, a.job_id, a.schedd_host.c_str(),
                          theConfig, &fault, a.submit_dir.c_str(), a.executable.c_str(), 1);
        // Takes ownership before the result is looked at, so a job that kzparseM handed out while
        // failing is freed as well.
        job.reset(parsed);
        // The order of the checks matters: the job is used only after kzparseM returned 0. With
        // a.step_count 2, a job of 3 steps passes both parser calls and still ends with flag 3 and
        // result -1.
        if (result != 0) {
            dprintfx(D_ALWAYS, "(ZIDORA) parseUsersJCF: Error occurred during the parsing of the job.\n");
            dprintfx(D_ALWAYS, "%s\n", fault.text().data());
            job_flag = 2;
        } else if (kzparseV(job.get(), theConfig, &fault, 0) != 0) {
            dprintfx(D_ALWAYS,
                     "(ZIDORA) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
            dprintfx(D_ALWAYS, "%s\n", fault.text().data());
            job_flag = 2;
            result = -1;
        } else if (job->stepCount() != a.step_count) {
            dprintfx(
                D_ALWAYS,
                "(ZIDORA) parseUsersJCF: The step count %d of the new job object does not match the original "
                "step count %d\n",
                job->stepCount(), a.step_count);
            job_flag = 3;
            result = -1;
        }
    }
    // The parser reads the file by name, so it can go only now. It goes before the flag is sent,
    // so that a broken pipe does not leave it behind. A failed unlink is logged and changes
    // neither the flag nor the result.
    if (file != nullptr) {
        dprintfx(D_FULLDEBUG, "%s: Removing temporary JCF file %s\n", __func__, path.c_str());
        if (::unlink(path.c_str()) != 0) {
            const int err = errno;
            dprintfx(D_ALWAYS, "%s: Cannot remove the temporary JCF file %s, errno = %d (%s).\n", __func__,
                     path.c_str(), err, std::strerror(err));
        }
    }

    dprintfx(D_FULLDEBUG, "%s: Writing ready to send job flag %d to Schedd.\n", __func__, job_flag);
    // Sent after failures too, because the job manager waits for an answer either way. If sending
    // fails, -3 replaces the earlier result.
    if (!sendInt(job_flag, nullptr)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n", __func__);
        return -3;
    }
    if (job_flag == 1) {
        dprintfx(D_FULLDEBUG, "(ZIDORA) Routing job object for job %s back to schedd\n", job->id().data());
        output_->encode();
        // The mask keeps the low 24 bits of the routing code, so the top byte stays 0x82 even for
        // a negative code: 34 gives 0x82000022, -1 gives 0x82FFFFFF.
        output_->set_command(0x82000000u | (static_cast<unsigned int>(a.routing_code) & 0xFFFFFFu));
        stream_status_ = job->routeFastPath(*output_);
        dprintfx(D_FULLDEBUG, "(ZIDORA) Done routing job object for job %s back to schedd\n",
                 job->id().data());
        // The record is ended only after the whole job was routed. Flag 1 has already gone out by
        // then, so the failure shows only in the result.
        if (!stream_status_ || !output_->endofrecord(1)) {
            // The job manager never got the job: the run failed.
            dprintfx(D_ALWAYS, "%s: Unable to send the job object for job %s to Schedd.\n", __func__,
                     job->id().data());
            result = -3;
        }
    }
    return result;
}

// Returns 0 when the file arrived and 1 otherwise. The descriptor is closed on both paths, which
// leaves the caller only the name to work with.
int KzUserProxy::receiveUsersJCF(FileDesc& file, const char* path) {
    stream_status_ = 1;
    int result = 0;
    dprintfx(D_FULLDEBUG, "%s: Creating/opening temp file %s.\n", __func__, path);
    PipedNetFile transfer(path, &file, input_.get(), output_.get());
    dprintfx(D_FULLDEBUG, "%s: Writing ready to receive flag %d to Schedd.\n", __func__, 1);
    // The transfer starts only after the job manager has been told that the file is ready to be
    // filled.
    if (!sendInt(1, nullptr)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", __func__,
                 path);
        result = 1;
    } else {
        dprintfx(D_FULLDEBUG, "%s: Calling receiveFile.\n", __func__);
        try {
            transfer.receiveFile();
        } catch (KzError* e) {
            dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", __func__, path, errno);
            dprintfx(D_ALWAYS, "%s", e->explain(0).data());
            // The error is thrown as a pointer, so the handler that catches it has to delete it.
            delete e;
            result = 1;
        }
    }
    // Closed here because the parser opens the file again by its name.
    file.close();
    input_->skiprecord();
    return result;
}
