# Depths from 1e6 on come out in six significant digits, as %g has it.
awk 'BEGIN {
  printf "h\n"
  printf "before|0\t1,2\n"
  printf "wide|0"
  for (i = 1; i <= 1000000; i++) printf "\t%d,%g", i % 1000, 3 * i
  printf "\n"
  printf "after|0\t3,4\n"
}'
