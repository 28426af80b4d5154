# One record of a million fields between two short ones, its numbers
# written in forms that the output normalises.
awk 'BEGIN {
  printf "h\n"
  printf "before\t1,2\n"
  printf "wide"
  for (i = 1; i <= 1000000; i++) printf "\t%d.0,%de0", i % 1000, 3 * i
  printf "\n"
  printf "after\t3,4\n"
}'
