awk 'BEGIN {
  printf "h\n"
  printf "first|0\t1,1\n"
  printf "long|0"
  for (i = 1; i <= 30000; i++) printf "\t%d,%d", i, i * 33
  printf "\n"
  printf "after|0\t2,3\n"
}'
