// The senders the job manager takes the multicluster job and mail transactions from: a link from another
// cluster (its identity proved by the link), or a job manager (a root daemon) of this cluster.
#pragma once

class NetRecordStream;

// 0 accepted; 1 refused, logged with the transaction's name.
int link_or_job_manager_only(NetRecordStream* stream, const char* transaction);
