#include "schedd/FairShare.h"

// Off until the collector answers a machine report with a positive interval.
std::atomic<bool> FairShare::isOn{false};
std::atomic<int> FairShare::fair_share_interval{0};
std::atomic<bool> FairShare::wait_to_be_sent{false};
FairShareHashtable* FairShare::global = nullptr;
