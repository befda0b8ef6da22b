// A use of the pointer listed as the known remainder of other/.
void listed() {
    Other::theOther->log();
}
