# Far more output than a pipe holds, in full mode, so that the program is
# between p-values when the reader leaves; too few records for a progress
# line to come out first.
awk 'BEGIN {
  printf "h\n"
  for (i = 1; i <= 9000; i++)
    printf "record%d\t%d,100\t%d,100\t1,100\t0,100\t2,100\t%d,100\t1,100\n", i, i % 3, i % 4, i % 2
}'
