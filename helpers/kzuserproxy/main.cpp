// kzuserproxy: the job manager's hands as a job's owner (KzUserProxy.h, README.md).
#include "helpers/kzuserproxy/KzUserProxy.h"

int main(int argc, char** argv) {
    KzUserProxy* proxy = new KzUserProxy();
    proxy->main(argc, argv);
    delete proxy;
    return 0;
}
