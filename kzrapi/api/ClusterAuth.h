// The framework's side of kzrclusterauth: the cluster's authentication material and the error report of
// the C interface.
//
// kzr_cluster_auth(410, params, &error) creates, in the directory CLUSTER_AUTH_DIR of the configuration, a
// private key (kelda_private.pem, 0600), its public key (kelda_public.pem) and a self-signed certificate
// (kelda_cert.pem), and the directory authorized_keys (0700). params is a NULL-terminated list whose first
// entry points to an int (0: create). Only root may call it. The directory is made 0700 when missing; it
// must be root's and no symbolic link, and no file is followed through a link. When any of the four names
// exists already nothing is created or changed. Key material is never logged. Results: 0 created; -1 bad
// arguments or not root; -2 the material exists; -3 the configuration cannot be read or the directory is
// unfit; -4 the keys or the files could not be made (what was made is removed). *error explains a failure.
//
// kzr_error(&error, 0) prints the explanation of *error (if any) through the default printer and frees it.
#pragma once

class KzError;

int kzr_cluster_auth(int version, void** params, KzError** error);
void kzr_error(KzError** error, int flags);
