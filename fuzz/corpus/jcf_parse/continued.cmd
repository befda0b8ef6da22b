#KZ arguments = -a \
#KZ   -b
#KZ notification = ALWAYS
#KZ notify_user = bob@host
#KZ queue
