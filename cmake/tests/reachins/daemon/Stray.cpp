// The other daemon's pointer, known only as a remainder of other/: a fault here.
void stray() {
    Other::theOther->log();
}
