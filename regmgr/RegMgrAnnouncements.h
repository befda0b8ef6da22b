// The region manager's announcements: that it is the active region manager (189 to the local master; 189
// with the region record to the resource manager) and that it is alive (208 to the resource manager). They
// go at start-up and at every reconfiguration (all three, in that order), after a notice of a new resource
// manager (the two to the resource manager) and once per machine update interval (208).
#pragma once

struct RegMgrComponents;

// 189 to the master of this host.
void queueMasterNotice(RegMgrComponents& c);
// 189 with the region record to the resource manager. Without a region stanza for this host the record
// cannot be made: logged, nothing is sent.
void queueRegionNoticeToResourceManager(RegMgrComponents& c);
// 208 to the resource manager.
void queueRegionInfo(RegMgrComponents& c);
// The three in order.
void queueAnnouncements(RegMgrComponents& c);
