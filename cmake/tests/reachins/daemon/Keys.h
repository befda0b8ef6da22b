// A longer identifier that begins with the pointer's name is not the pointer.
extern int theDaemonKey;
