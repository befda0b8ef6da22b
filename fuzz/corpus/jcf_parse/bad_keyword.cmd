#KZ clas = small
#KZ queue
