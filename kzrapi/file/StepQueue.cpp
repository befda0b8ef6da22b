// The step's own job queue operations (Step::getFromQueue, Step::addToQueue): defined here, in the file
// module that holds the job queue, so that the model depends on nothing above it.
#include "kzrapi/file/JobQueue.h"
#include "kzrapi/model/Step.h"

int Step::getFromQueue(JobQueue& queue) {
    return queue.fetch(*this);
}

int Step::addToQueue(JobQueue& queue) {
    return queue.store(*this);
}
