// The multicluster link watch: whether another cluster answers, as this process's connections to its job
// managers show it.
//
// Every queue to another cluster's job manager (the "MulticlusterSchedd" queues of MachineQueues) tells the
// watch after each connection it tried: made or not. The watch keeps, per cluster, the job managers whose
// last connection could not be made. When a connection fails and every job manager the cluster's stanza
// names (inbound and outbound) has failed its last one, the cluster is down: a cluster still marked up
// gets the process's `startClusterDownThread`. When a connection to any of them is made while the cluster
// is marked down, it gets `startClusterUpThread`. A job manager never tried counts as answering, so one
// host that fails while another of the cluster was never tried leaves the cluster up. Hosts of no
// configured remote cluster, and the process's own cluster, are passed over.
#pragma once

#include "kzrapi/base/kzstring.h"

// Defined in MClusterContact.cpp; called on the queue's thread.
void note_remote_schedd_link(const string& host, bool made);
