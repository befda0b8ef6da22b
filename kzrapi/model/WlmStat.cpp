/*
 * Routes the figures through one chain for both directions, stopping at the first failure.
 */
#include "kzrapi/model/WlmStat.h"

#include "kzrapi/stream/KzStream.h"

bool WlmStat::route(KzStream& s) {
    return s.route(cpuSnapshot) && s.route(cpuTotal) && s.route(realSnapshot) && s.route(realHighWater) &&
           s.route(virtualSnapshot) && s.route(virtualHighWater) && s.route(largePageSnapshot);
}
