// The container instances the execution daemon compiles for its element types. Each behaves as its
// template (lib/); the explicit instantiations make every member of these instances part of the daemon's
// build, so a template change that breaks one of its element types shows here.
#include "kzrapi/config/ConfigStringContainer.h"
#include "kzrapi/model/BitArray.h"
#include "kzrapi/model/JobStep.h"
#include "kzrapi/model/KzAdapter.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/KzRunpolicy.h"
#include "kzrapi/model/Status.h"
#include "kzrapi/model/Step.h"
#include "kzrapi/model/AttributedList.h"
#include "kzrapi/model/ContextList.h"
#include "kzrapi/lib/SimpleVector.h"
#include "kzrapi/lib/UiList.h"
#include "kzrapi/lib/Vector.h"

// The job step list of a rebuilt step, and the machine status list of the tree's status reports.
template class ContextList<JobStep>;
template class AttributedList<KzMachine, Status>;
// The routable vectors of the configuration and the CPU sets.
template class Vector<ConfigStringContainer>;
template class Vector<BitArray>;
// The linked lists of the starter table and of the framework's step lists.
template class UiList<JobStep>;
template class UiList<Step>;
template class UiList<KzAdapter>;
template class UiList<string>;
// The growable arrays: job keys and resource amounts, and the run classes of the machine.
template class SimpleVector<int>;
template class SimpleVector<unsigned long>;
template class SimpleVector<KzRunclass*>;
