// The job manager's side of the links between clusters: the TLS set-up at each configuration, the SSL
// listener, and the administrators' mail when the set-up fails.
#include <memory>
#include <string>
#include <vector>

#include "kzrapi/base/LogTail.h"
#include "kzrapi/base/Ref.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/base/kzformat.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/config/MultiCluster.h"
#include "kzrapi/mail/AdminMail.h"
#include "kzrapi/mail/LocalMailer.h"
#include "kzrapi/mail/MailQueue.h"
#include "kzrapi/model/KzCluster.h"
#include "kzrapi/model/KzMCluster.h"
#include "kzrapi/model/PeerVersion.h"
#include "kzrapi/security/SslSecurity.h"
#include "kzrapi/stream/KzStream.h"
#include "schedd/KwDaemon.h"
#include "schedd/multicluster/RemoteMailer.h"

// Sets up TLS on a gateway machine of the local cluster, runs the SSL listener, sends mail here or
// through another cluster, and answers queries about the known clusters. The set-up leaves its
// result in the process-wide SslSecurity object, and startSslListener does nothing until that
// object exists, so the set-up has to come first. Later calls keep the same object and only read
// its keys again. A failed first set-up turns the multicluster flag off, and with the flag off
// queryMClusterCommand answers with a count of 0.
void KwDaemon::init_multicluster_security() {
    static const char* fn = "virtual void KwDaemon::init_params()";
    Ref<KzMCluster> local = localMCluster();
    if (!local || local->ssl() != 1 || !amIGatewayMachine()) {
        return;
    }
    if (SslSecurity* ssl = SslSecurity::process()) {
        if (ssl->readKeys() != 0) {
            // The keys read before stay in force.
            dprintfx(D_ALWAYS,
                     "%s: Cannot read the SSL keys again: %s. The keys read before stay in force.\n", fn,
                     ssl->why().data());
        } else {
            dprintfx(D_ALWAYS, "%s: The SSL keys of cluster %s are read again.\n", fn, local->name().data());
        }
        return;
    }
    auto* ssl = new SslSecurity();
    if (ssl->initializeSsl(local->certificateFile(), local->privateKeyFile(), local->trustedCertificates(),
                           local->cipherList()) != 0) {
        dprintfx(D_ALWAYS, "%s: %s.\n", fn, ssl->why().data());
        // The object goes only after its why() text has been logged. No process object is set on
        // this path, so startSslListener will start nothing.
        delete ssl;
        dprintfx(D_ALWAYS,
                 "%s: Unable to initialize the SSL security environment. Multi-cluster processing will be "
                 "disabled.\n",
                 fn);
        sendSslFailureMail();
        KzConfig::processCluster()->set_multicluster(0);
        return;
    }
    // A wrong name is only logged; the environment is still put in force below.
    if (ssl->certificateName() != local->name()) {
        // The other clusters would refuse this cluster's links (and it theirs).
        dprintfx(D_ALWAYS, "%s: The certificate %s names cluster %s, not this cluster %s.\n", fn,
                 local->certificateFile().data(), ssl->certificateName().data(), local->name().data());
    }
    SslSecurity::set_process(ssl);
    dprintfx(D_ALWAYS, "%s: The SSL security environment of cluster %s is set up.\n", fn,
             local->name().data());
}

// Contacts are requested in two cases: this cluster is the scale-across main one, or this machine
// is an inbound machine for the main one. With no main cluster known, nothing is requested.
void KwDaemon::requestRemoteCMContacts() {
    static const char* label = "void KwDaemon::requestRemoteCMContacts()";
    KzCluster* cluster = KzConfig::processCluster();
    Ref<KzMCluster> local = localMCluster();
    if (!local) {
        return;
    }
    if (cluster->isScaleAcrossMain()) {
        local->requestRemoteCMContacts();
        return;
    }
    // The Ref takes over the reference that getMainCluster returns and gives it back at the end of
    // the scope.
    Ref<KzMCluster> main = Ref<KzMCluster>::adopt(cluster->getMainCluster(), label);
    if (main && amIInboundMachine(main->name())) {
        local->requestRemoteCMContacts();
    }
}

void KwDaemon::startSslListener() {
    Ref<KzMCluster> local = localMCluster();
    if (SslSecurity::process() == nullptr || !local) {
        return;
    }
    if (local->sslPort() <= 0) {
        dprintfx(D_ALWAYS, "%s: SECURE_SCHEDD_PORT of cluster %s is not set; no SSL listener is started.\n",
                 dprintf_command(), local->name().data());
        return;
    }
    // The thread gets the address of this member, not a copy, so port and service are filled in
    // before it starts.
    ssl_listener_.port = local->sslPort();
    ssl_listener_.service = "ScheddSslService";
    startSslConnectionThread(&ssl_listener_);
}

// A null cluster or the local cluster's own name means mail from this machine; another name, or a
// name given when no local cluster is known, goes through RemoteMailer. When initialize fails the
// mail is dropped, and the caller is not told.
void KwDaemon::sendRemoteMail(string& user, string& submit_host, string& subject, string& message,
                              string* cluster) {
    dprintfx(D_SCALEACROSS, "(ZIDORA) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n",
             myName(), user.data(), submit_host.data(), subject.data(), message.data());
    Ref<KzMCluster> local = localMCluster();
    if (cluster == nullptr || (local && local->name() == *cluster)) {
        auto mail = std::make_unique<LocalMailer>();
        if (mail->initialize(user, submit_host, subject) == 0) {
            // The message is passed as an argument and not as the format, so a percent sign in it
            // is not read as a conversion.
            mail->append_line("%s", message.data());
            // The mail program runs in the process's mail sender.
            MailQueue::post(std::move(mail));
        }
        return;
    }
    RemoteMailer mail(*cluster);
    if (mail.initialize(user, submit_host, subject) == 0) {
        mail.append_line("%s", message.data());
        mail.send();
    }
}

// The second and third strings are not used. The mail carries the error text first, then the
// original message, of which only the beginning is kept when it is long.
void KwDaemon::sendLocalMailAdmin(string& cluster, string&, string&, string& text, string& message) {
    std::vector<string> lines;
    lines.push_back(text);
    lines.push_back("\nOriginal message:\n");
    lines.push_back(message.substr(0, 4095));
    mail_administrators(kz_format("An error occurred while trying to contact cluster %s.", cluster.data()),
                        lines);
}

void KwDaemon::sendSslFailureMail() {
    dprintfx(D_ALWAYS, "Reporting SSL initialization failure to administrators.\n");
    std::vector<string> lines;
    string host = KzConfig::local_host_name();
    lines.push_back(kz_format("Keldane is unable to initialize the SSL security environment on machine %s.\n",
                              host.data()));
    lines.push_back("Multicluster processing is disabled on this machine.\n\n");
    const string& log = settings().log_file;
    std::vector<std::string> tail;
    std::string why;
    // An unset log name or an unreadable log only leaves the tail out; the mail still goes.
    if (!log.empty() && read_log_tail(log.data(), 20, tail, why)) {
        lines.push_back(
            kz_format("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", 20, "Schedd"));
        for (const std::string& line : tail) {
            lines.push_back(string(line.c_str()));
        }
    }
    mail_administrators("Keldane Problem\n", lines);
}

// The mark is set in the caller's thread, as no thread is started here. The log line is written
// only when set_cluster_up returns true.
void KwDaemon::startClusterDownThread(KzMCluster* cluster) {
    if (cluster != nullptr && cluster->set_cluster_up(0)) {
        dprintfx(D_ALWAYS, "Cluster %s is marked down.\n", cluster->name().data());
    }
}

void KwDaemon::startClusterUpThread(KzMCluster* cluster) {
    if (cluster != nullptr && cluster->set_cluster_up(1)) {
        dprintfx(D_ALWAYS, "Cluster %s is marked up.\n", cluster->name().data());
    }
}

void KwDaemon::queryMClusterCommand(KzStream& stream) {
    // Clusters carrying this bit are not told to another cluster's query.
    constexpr int kUnlisted = 0x10;
    KzCluster* cluster = KzConfig::processCluster();
    Ref<KzMCluster> local;
    if (cluster != nullptr && cluster->multicluster()) {
        local = Ref<KzMCluster>::adopt(cluster->getMCluster(), "KwDaemon::queryMClusterCommand");
    }
    // The table holds its members while the answer is written.
    std::vector<Ref<KzMCluster>> members;
    // These bare pointers rely on the references in members, so that vector must live as long as
    // this one. The list is complete before anything is sent, which keeps the count and the
    // records in step.
    std::vector<KzMCluster*> listed;
    if (local) {
        members = KzMCluster::members();
        for (Ref<KzMCluster>& m : members) {
            if (m.get() != local.get() && !m->isLocal() && (m->flags() & kUnlisted) == 0) {
                listed.push_back(m.get());
            }
        }
    }
    // The local cluster counts as one: with three others listed n is 4, and without a local
    // cluster it is 0.
    int n = local ? 1 + static_cast<int>(listed.size()) : 0;
    stream.encode();
    bool ok = stream.route(n) && stream.endofrecord(1);
    if (!ok) {
        dprintfx(D_ALWAYS, "RES: KwDaemon::queryMCLusterCommand: Error sending ack\n");
    }
    if (ok && n > 0) {
        // The local cluster's record goes first, and the first failure stops the ones after it.
        ok = local->routeFastPath(stream);
        for (size_t i = 0; ok && i < listed.size(); ++i) {
            ok = listed[i]->routeFastPath(stream);
        }
        // The version line is not part of n. A peer at 132 gets it, one at 131 does not, and a
        // failure to send it is logged without changing ok.
        if (ok && current_peer_version() > 131) {
            string version = NetProcess::versionLine();
            if (!stream.route(version)) {
                dprintfx(D_ALWAYS, "(ZIDORA)%s:  Error sending Schedd version \n",
                         "KwDaemon::queryMClusterCommand");
            }
        }
    }
    // Reached on every path, also after an error or a count of 0.
    stream.endofrecord(1);
}
