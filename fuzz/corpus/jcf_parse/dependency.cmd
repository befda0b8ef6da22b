#KZ step_name = a
#KZ queue
#KZ step_name = b
#KZ queue
#KZ dependency = (a == 0 && b != 3) || (a>=2&&b<=9)
#KZ environment = COPY_ALL; $PATH; X=1
#KZ initialdir = ~/x/./y
#KZ input = ../in
#KZ queue
