// The multicluster as the configuration describes it: the look-ups the job managers make on the
// multicluster objects that KzConfig::processZidora builds at every configuration.
//
// Every cluster of a multicluster carries the same multicluster stanzas, one per cluster; each names the
// job managers of the cluster it describes: INBOUND_HOSTS take jobs from other clusters, OUTBOUND_HOSTS
// send jobs to other clusters, at that cluster's INBOUND_SCHEDD_PORT (plain links) or SECURE_SCHEDD_PORT
// (TLS links). The one LOCAL stanza describes this cluster.
//
// "This machine" is KzConfig::local_host_name(); host names compare as Machine::nameCompare does.
#pragma once

#include "kzrapi/base/Ref.h"
#include "kzrapi/base/kzstring.h"
#include "kzrapi/lib/SimpleVector.h"

class KzMCluster;

// The local multicluster object (KzConfig::processCluster()->getMCluster()), null when multicluster
// processing is off or the configuration has no LOCAL stanza.
Ref<KzMCluster> localMCluster();
// A configured cluster other than this one, null for this cluster's name or an unknown one.
Ref<KzMCluster> remoteMCluster(const string& cluster);

// The configured remote cluster of which host is a job manager (inbound or outbound), null when none.
Ref<KzMCluster> remoteClusterOfSchedd(const string& host);

// The inbound job managers of the cluster, in the configured order (the first is tried first): 0, or
// non-zero with a text in error when the cluster is not configured (1), is this cluster (2), or names
// none (3).
int getRemoteInboundScheddList(const string& cluster, SimpleVector<string>& hosts, string& error);
// Every job manager of another cluster that serves its links, inbound ones first, then the outbound ones
// (each once, in the configured order): 0, or non-zero with a text as for getRemoteInboundScheddList (3:
// the cluster names none).
int getRemoteScheddList(const string& cluster, SimpleVector<string>& hosts, string& error);
// The outbound job managers of this cluster that send to the cluster, in the configured order: 0, or
// non-zero with a text when multicluster processing is off (1), the cluster is not a configured remote
// cluster (2), or this cluster names none (3).
int getLocalOutboundScheddList(const string& cluster, SimpleVector<string>& hosts, string& error);
// Non-zero when this machine is configured as an inbound (outbound) job manager of this cluster and the
// cluster is a configured remote one.
int amIInboundMachine(const string& cluster);
int amIOutboundMachine(const string& cluster);
// Non-zero when this machine is an inbound or outbound job manager of this cluster (it serves the links).
int amIGatewayMachine();
