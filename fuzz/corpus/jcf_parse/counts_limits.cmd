#KZ node = 2,4
#KZ tasks_per_node = 2
#KZ wall_clock_limit = unlimited, 10:00
#KZ hold = user
#KZ queue
#KZ node = 3
#KZ total_tasks = 7
#KZ hold = none
#KZ queue
