// A configuration service for the configurator's tests: a daemon on the frame that answers transaction 79
// with the raw buffers of the configuration files its own master configuration file (KELDA_CONFIG) names.
// --count=N in its words (its first argument, before the frame's options) makes it announce N buffers and
// send that many (the eight it has, then empty ones), so that a test can give a wrong count. It logs
// "ConfigService: ready." when it listens, and "ConfigService: deregister." for transaction 224.
#include <cstdlib>
#include <cstring>

#include "kzrapi/base/KzError.h"
#include "kzrapi/base/dprintf.h"
#include "kzrapi/config/KzConfig.h"
#include "kzrapi/net/KzNetProcess.h"
#include "kzrapi/thread/Thread.h"

namespace {

int g_count = 8;
SimpleVector<datum> g_buffers(10, 5);

struct RawConfigService : InboundTransAction {
    RawConfigService(NetRecordStream* s, Machine* m) : InboundTransAction(79, s, m) {}
    void do_command() override {
        int ack = 0;
        stream_->encode();
        if (!stream_->route(ack) || !stream_->route(g_count)) {
            status = 0;
            return;
        }
        datum empty{nullptr, 0};
        for (int i = 0; i < g_count; ++i) {
            if (!stream_->route(i < g_buffers.size() ? &g_buffers[i] : &empty)) {
                status = 0;
                return;
            }
        }
        if (!stream_->endofrecord(1)) {
            status = 0;
        }
        dprintfx(D_ALWAYS, "ConfigService: sent %d buffers.\n", g_count);
    }
};

struct DeregisterService : InboundTransAction {
    DeregisterService(NetRecordStream* s, Machine* m) : InboundTransAction(224, s, m) {}
    void do_command() override { dprintfx(D_ALWAYS, "ConfigService: deregister.\n"); }
};

class ConfigService : public KzNetProcess {
public:
    int initialize(int argc, char** argv) override {
        KzNetProcess::initialize(argc, argv);
        commandTable().set(79, "RawConfigurator", CommandDriver<RawConfigService>::run);
        commandTable().set(224, "DeregisterHost", CommandDriver<DeregisterService>::run);
        return 0;
    }
    int config() override {
        KzNetProcess::config();
        KzConfig cfg;
        try {
            cfg.getRawConfigFromFiles();
        } catch (KzError* e) {
            e->explain(1);
            delete e;
            exit(3);
        }
        g_buffers.resize(8);
        for (int i = 0; i < 8; ++i) {
            g_buffers[i] = datum{nullptr, 0};
        }
        cfg.prepareRawConfigBuffers(g_buffers);
        return 0;
    }
    int transactionOrigin() override { return KIND_MASTER; }
    int startThreads() override {
        startStreamConnectionThread();
        int rc = Thread::synchronize();
        dprintfx(D_ALWAYS, "ConfigService: ready.\n");
        return rc;
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--count=", 8) == 0) {
            g_count = std::atoi(argv[i] + 8);
            argv[i] = const_cast<char*>("ignored");
        }
    }
    ConfigService* service = new ConfigService;
    service->main(argc, argv);
    return 0;
}
