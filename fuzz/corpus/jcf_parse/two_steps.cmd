#!/bin/sh
# Step "prepare" runs this script: it builds the input data.
# Step "run" runs the simulation on 2 nodes with 4 tasks each, once "prepare" succeeded.
#
#KZ job_name         = simulation
#KZ step_name        = prepare
#KZ class            = small
#KZ output           = prepare.out
#KZ error            = prepare.err
#KZ notification     = error
#KZ wall_clock_limit = 30:00
#KZ environment      = COPY_ALL; OMP_NUM_THREADS=1
#KZ queue
#
#KZ step_name        = run
#KZ dependency       = prepare == 0
#KZ executable       = bin/simulate
#KZ arguments        = --input data/input.dat \
#KZ                    --steps 1000
#KZ output           = run.out
#KZ error            = run.err
#KZ notification     = complete
#KZ node             = 2
#KZ tasks_per_node   = 4
#KZ wall_clock_limit = 2:00:00, 1:50:00
#KZ queue

make -C src data
