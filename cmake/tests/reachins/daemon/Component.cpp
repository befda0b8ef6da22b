// A component that reaches the daemon object through its pointer: a fault.
void Component::work() {
    Daemon::theDaemon->log();
}
