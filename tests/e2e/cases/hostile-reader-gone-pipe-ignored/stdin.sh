# Far more output than a pipe holds, so the program is still writing when
# the reader leaves.
awk 'BEGIN {
  printf "h\n"
  for (i = 1; i <= 30000; i++)
    printf "record%d\t1,2\t3,4\t5,6\t7,8\t9,10\t11,12\t13,14\t15,16\t17,18\n", i
}'
