# The millionth field of a record is the first bad one.
awk 'BEGIN {
  printf "h\n"
  printf "a\t1,2\n"
  printf "wide"
  for (i = 1; i < 1000000; i++) printf "\t%d,%d", i % 10, i % 10 + 10
  printf "\t7,-\t8,9\n"
  printf "c\t8,9\n"
}'
