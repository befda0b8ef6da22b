/*
 * Sets up the object model's makers by running one registration function after another, from
 * machines and jobs through to reservations.
 */
#include "kzrapi/model/Model.h"

#include "kzrapi/model/CkptParms.h"
#include "kzrapi/model/Job.h"
#include "kzrapi/model/KzMachine.h"
#include "kzrapi/model/Reservation.h"
#include "kzrapi/model/Status.h"

void register_model_allocators() {
    register_machine_allocators();
    register_job_allocators();
    register_status_allocators();
    register_ckpt_allocators();
    register_reservation_allocators();
}
