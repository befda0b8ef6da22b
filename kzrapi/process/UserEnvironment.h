// kzsetpenv: replaces the process image by a program that runs as a user, with that user's environment. The
// process must already be that user (real, effective and saved uid; Credential's identity steps make it so):
// kzsetpenv changes no identity, and it refuses to start anything for a user the process is not.
#pragma once

// Flags of kzsetpenv.
constexpr int KZ_SETPENV_LOGIN_ENV = 0x1;  // "USRENVIRON:" stands for the user's login environment
constexpr int KZ_SETPENV_HOME = 0x8;  // the program starts in the user's home directory ("/" without one)

// Starts argv[0] with the arguments argv (null-terminated) and the environment env (null-terminated
// "NAME=value" entries). With KZ_SETPENV_LOGIN_ENV, an entry "USRENVIRON:" is replaced by the login
// environment of the user: HOME, USER, LOGNAME and SHELL from the account, and PATH
// "/usr/local/bin:/usr/bin:/bin"; an entry given in env as well wins over them. Descriptors stay as they
// are (close-on-exec ones close). Returns only on failure: -1 with errno (ESRCH no such account, EPERM the
// process is not entirely that user, or the errno of chdir or execve).
int kzsetpenv(const char* user, int flags, char* const* env, char* const* argv);
