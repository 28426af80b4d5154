# The last p-value is the plain reference run's (tests/plain_run.cpp) on
# this input; without the million-sample record before it, it would be
# 0.222707.
awk 'BEGIN {
  printf "h\n"
  printf "empty|1"
  for (i = 0; i < 1000000; i++) printf "\t0,0"
  printf "\n"
  printf "inside|1"
  for (i = 0; i < 1000000; i++) printf "\t%d,100", i % 2
  printf "\n"
  printf "after|0.200787\t2,100\t0,100\t1,100\t3,100\n"
}'
