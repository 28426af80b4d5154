# One record of some 300 KB, longer than any single read, between short ones.
awk 'BEGIN {
  printf "h\n"
  printf "first\t1\n"
  printf "long"
  for (i = 1; i <= 30000; i++) printf "\t%d,%d.00", i, i * 33
  printf "\n"
  printf "after\t2,3\n"
}'
