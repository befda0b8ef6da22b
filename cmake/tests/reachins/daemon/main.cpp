// The fixture daemon's main: it may name its daemon object's pointer.
int main() {
    return Daemon::theDaemon != nullptr ? 0 : 1;
}
