# Two records of a million fields in full mode: one with no informative
# sample, one whose every sample lies inside its band. Neither may take
# long, and the second must still advance the engine as its simulations
# would, which the short record after them shows in its p-value.
awk 'BEGIN {
  printf "h\n"
  printf "empty"
  for (i = 0; i < 1000000; i++) printf "\t0,0"
  printf "\n"
  printf "inside"
  for (i = 0; i < 1000000; i++) printf "\t%d,100", i % 2
  printf "\n"
  printf "after\t2,100\t0,100\t1,100\t3,100\n"
}'
