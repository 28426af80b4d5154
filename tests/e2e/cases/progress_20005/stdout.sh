# Standard error and output share one stream: each progress line must come
# right before the line of the record that completed the count.
awk 'BEGIN {
  n = 20005
  printf "Warning: skipping pvalue calculation & setting p=0!\n"
  printf "name\tt1\tt2\n"
  for (i = 1; i <= n; i++) {
    if (i % 10000 == 0)
      printf "%dk trajectories processed, %d passed, %d surprising!\n", i / 1000, i, i
    printf "r%d|0\t%d,%d\t%d,%d\n", i, i % 7, i % 100 + 1, i % 5, i % 5
  }
  printf "Finished: %d trajectories processed, %d passed, %d surprising!\n", n, n, n
}'
